/*
 * Turns the current interface's pipes into the device's pipe table and sorts them into the data
 * and sync pipes that the streams use. BuildPipeTable copies each pipe's type, direction and
 * packet size, and splits a per-pipe config word into a stream association and a role.
 * ClassifyPipes and BulkOutPipeIndex then read only that table, so both must run after
 * BuildPipeTable.
 */
#include "driver/classlayer/pipe_table.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"

namespace {

// Interrupt pipes stream like isochronous ones: both have type bit 0 set.
bool IsPeriodic(const PipeEntry& Pipe) {
    // USBD pipe types are control 0, isochronous 1, bulk 2 and interrupt 3. Bit 0 therefore picks
    // isochronous and interrupt pipes, and IsBulk picks only type 2.
    return (Pipe.PipeType & 1) != 0;
}
bool IsBulk(const PipeEntry& Pipe) {
    return !IsPeriodic(Pipe) && (Pipe.PipeType & 2) != 0;
}

// Records a data pipe for a stream; periodic pipes go to IsoPipeIndex, bulk ones to BulkPipeIndex.
void TakeDataPipe(DeviceExtension* Extension, const PipeEntry& Pipe, LONG Index, UCHAR StreamNumber) {
    // A later pipe of the same kind overwrites an earlier one, and a control pipe records nothing.
    if (IsPeriodic(Pipe)) {
        Extension->IsoPipeIndex = Index;
        Extension->IsoStreamNumber = StreamNumber;
    } else if (IsBulk(Pipe)) {
        Extension->BulkPipeIndex = Index;
        Extension->BulkStreamNumber = StreamNumber;
    }
}

}  // namespace

NTSTATUS BuildPipeTable(DeviceExtension* Extension, PUSBD_INTERFACE_INFORMATION Interface,
                        const USHORT* PipeConfig, ULONG PipeConfigCount) {
    const ULONG count = Interface->NumberOfPipes;
    // With no pipes, one entry is still allocated so the pool request is never zero bytes;
    // PipeCount stays 0.
    PoolBlock block(count == 0 ? sizeof(PipeEntry) : count * sizeof(PipeEntry), kTagPipeTable);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PipeEntry* table = block.As<PipeEntry>();
    for (ULONG i = 0; i < count; ++i) {
        const USBD_PIPE_INFORMATION& pipe = Interface->Pipes[i];
        table[i].PipeType = (UCHAR)(pipe.PipeType & 3);
        table[i].IsInput = (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0 ? 1 : 0;
        table[i].MaxPacketSize = pipe.MaximumPacketSize;
        // The low byte is the association and the high byte the role: 0x0201 gives association
        // 0x01 and role 0x02. Pipes past the config array get 0 for both.
        const USHORT word = i < PipeConfigCount ? PipeConfig[i] : 0;
        table[i].StreamAssociation = (UCHAR)(word & 0xFF);
        table[i].PipeRole = (UCHAR)(word >> 8);
    }
    // The old table is replaced only after the new one is complete, so a failed allocation keeps
    // the old table.
    FreePoolAndClear(Extension->PipeTable, kTagPipeTable);
    Extension->PipeTable = static_cast<PipeEntry*>(block.Release());
    Extension->PipeCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS ClassifyPipes(DeviceExtension* Extension) {
    // Every result is reset first, so a pipe that no longer qualifies leaves -1 or kNoStream
    // behind.
    Extension->IsoPipeIndex = Extension->BulkPipeIndex = Extension->SyncPipeIndex = -1;
    Extension->IsoStreamNumber = Extension->BulkStreamNumber = kNoStream;
    ULONG streams = 0;
    for (ULONG i = 0; i < Extension->PipeCount; ++i) {
        const PipeEntry& pipe = Extension->PipeTable[i];
        if ((pipe.PipeRole & kRoleIgnore) != 0) {
            continue;
        }
        // The switch compares the whole role, so a role with extra bits set falls to default.
        switch (pipe.PipeRole) {
            case kRoleData:
                if (pipe.StreamAssociation == kAssociationBoth || !pipe.IsInput) {
                    break;
                }
                // Video (bit 0) is stream 0; a still-only pipe serves stream 1.
                TakeDataPipe(Extension, pipe, (LONG)i,
                             (pipe.StreamAssociation & kAssociationVideo) != 0 ? 0 : 1);
                streams += 1;
                break;
            case kRoleSharedData:
                if ((pipe.StreamAssociation & kAssociationBoth) == 0 || !pipe.IsInput) {
                    break;
                }
                // One pipe carries both streams: the still stream is cut from the video stream's packets.
                TakeDataPipe(Extension, pipe, (LONG)i, 0);
                streams += 2;
                break;
            case kRoleSync:
                if (pipe.IsInput && IsPeriodic(pipe)) {
                    Extension->SyncPipeIndex = (LONG)i;
                }
                break;
            default:
                break;
        }
    }
    // The classification fails when there is no data pipe at all, or when there are more streams
    // than kMaxStreams (a shared pipe counts as two). On failure StreamCount is left as it was.
    if ((Extension->IsoPipeIndex < 0 && Extension->BulkPipeIndex < 0) || streams > kMaxStreams) {
        return STATUS_INVALID_PARAMETER;
    }
    if (streams != 0) {
        Extension->StreamCount = streams;
    }
    return STATUS_SUCCESS;
}

// Returns the first output bulk pipe, or -1 when there is none or no table yet.
LONG BulkOutPipeIndex(const DeviceExtension* Extension) {
    for (ULONG i = 0; Extension->PipeTable != nullptr && i < Extension->PipeCount; ++i) {
        const PipeEntry& pipe = Extension->PipeTable[i];
        if (pipe.PipeType == UsbdPipeTypeBulk && !pipe.IsInput) {
            return (LONG)i;
        }
    }
    return -1;
}
