/*
 * Holds the helpers behind the descriptor tables: the bandwidth of an endpoint, the
 * alternate-setting table, and the release of what a parse built. FreeDescriptorTables frees the
 * stream data ranges and the format records. It detaches the proc-amp items from the property set
 * before freeing them, so the tables can be rebuilt by a later parse.
 */
#include "driver/camera/format_tables.h"

#include <usb200.h>

#include "driver/camera/procamp_items.h"
#include "driver/front/camera_context.h"

// For example 0x1400 gives 0x400 = 1024 bytes with 2 extra transactions, so 1024 * 3 = 3072 bytes
// per microframe.
ULONG EndpointBandwidth(USHORT MaxPacketSize) {
    // Bits 10..0 are the bytes per transaction and bits 12..11 the extra transactions per microframe of
    // a high-bandwidth endpoint; the bits above them are reserved and must not multiply the size.
    const ULONG bytes = MaxPacketSize & 0x07FFu;
    const ULONG extraTransactions = (MaxPacketSize >> 11) & 0x3u;
    return bytes * (extraTransactions + 1);
}

void RecordAltSetting(AltSettingTable* Table, ULONG AlternateSetting, ULONG Bandwidth) {
    // Settings go in only in rising order. One below Count is already recorded, and a full table
    // takes no more, so both are dropped.
    if (Table->Count > AlternateSetting || Table->Count >= kAltSettingCapacity) {
        return;
    }
    Table->Entries[Table->Count].AlternateSetting = AlternateSetting;
    // Setting 0 counts as zero bandwidth whatever its endpoint reports.
    Table->Entries[Table->Count].Bandwidth = AlternateSetting == 0 ? 0 : Bandwidth;
    ++Table->Count;
}

void FreeFormatList(FormatList* Formats) {
    FormatRecord* records = Formats->Records;
    if (records != nullptr) {
        for (ULONG i = 0; i < Formats->Count; ++i) {
            // The twin of an uncompressed format shares the frames and stills of the record before it.
            const bool twin = i > 0 && records[i].Frames == records[i - 1].Frames;
            if (records[i].Frames != nullptr && !twin) {
                ExFreePoolWithTag(records[i].Frames, kTagFrameRecords);
            }
            // Only the record just before is compared, so a block shared by neighbours is freed
            // once, by its first holder.
            const bool sharedStills = i > 0 && records[i].StillFrames == records[i - 1].StillFrames;
            if (records[i].StillFrames != nullptr && !sharedStills) {
                ExFreePoolWithTag(records[i].StillFrames, kTagStillRecords);
            }
        }
        ExFreePoolWithTag(records, kTagFormatList);
    }
    // Cleared even when there were no records, so a second call frees nothing.
    Formats->Records = nullptr;
    Formats->Count = 0;
}

void FreeStreamRanges(PHW_STREAM_INFORMATION StreamTable, ULONG StreamCount) {
    if (StreamTable == nullptr) {
        return;
    }
    for (ULONG s = 0; s < StreamCount; ++s) {
        PHW_STREAM_INFORMATION stream = &StreamTable[s];
        const ULONG count = stream->NumberOfFormatArrayEntries;
        // The capacity bound holds even if the entry count is larger, and nulling each slot keeps
        // a repeated call from freeing it twice.
        for (ULONG i = 0; stream->StreamFormatsArray != nullptr && i < count && i < kStreamRangeCapacity;
             ++i) {
            if (stream->StreamFormatsArray[i] != nullptr) {
                ExFreePoolWithTag(stream->StreamFormatsArray[i], kTagDataRange);
                stream->StreamFormatsArray[i] = nullptr;
            }
        }
        stream->NumberOfFormatArrayEntries = 0;
    }
}

void FreeDescriptorTables(CameraContext* Context) {
    DescriptorTables* tables = &Context->Descriptors;
    const ULONG streams = Context->StreamTableCount < kDescriptorStreamCount ? Context->StreamTableCount
                                                                             : kDescriptorStreamCount;
    FreeStreamRanges(Context->StreamTable, streams);
    FreeFormatList(&tables->Formats);
    PKSPROPERTY_SET procAmp = Context->DevicePropertySets;
    // The set is cleared only while it still points at these items, so it never keeps a pointer to
    // freed memory.
    if (procAmp != nullptr && tables->ProcAmpItems != nullptr &&
        procAmp->PropertyItem == tables->ProcAmpItems->Items) {
        procAmp->PropertyItem = nullptr;
        procAmp->PropertiesCount = 0;
    }
    FreeProcAmpItems(tables);
    tables->AltSettings.Count = 0;
    tables->StreamingInterfaceFound = 0;
}

static_assert(offsetof(CameraContext, Descriptors) % 8 == 0, "the tables' pointers must stay 8-byte aligned");
