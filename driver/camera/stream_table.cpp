#include "driver/camera/stream_table.h"

#include <ksmedia.h>

#include "driver/front/camera_context.h"

namespace {

// Stream 0 is the capture pin, stream 1 the still pin; a pin's name is also its category.
constexpr const GUID* kPinNames[kCameraStreamCount] = {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_STILL};

// Every camera stream starts from this record. The stream property sets are the class layer's: it
// writes them into the answer when it completes the stream information.
HW_STREAM_INFORMATION StreamTemplate(ULONG Stream, PKSDATAFORMAT* Formats) {
    HW_STREAM_INFORMATION info;
    RtlZeroMemory(&info, sizeof(info));
    info.NumberOfPossibleInstances = 1;
    info.DataFlow = KSPIN_DATAFLOW_OUT;
    info.DataAccessible = TRUE;
    info.NumberOfFormatArrayEntries = 0;
    info.StreamFormatsArray = Formats;
    info.Category = const_cast<GUID*>(kPinNames[Stream]);
    info.Name = const_cast<GUID*>(kPinNames[Stream]);
    info.BridgeStream = FALSE;
    return info;
}

}  // namespace

NTSTATUS CreateStreamTable(CameraContext* Context) {
    constexpr ULONG kRecords = kCameraStreamCount * sizeof(HW_STREAM_INFORMATION);
    constexpr ULONG kArray = kStreamFormatSlots * sizeof(PKSDATAFORMAT);
    PoolBlock block(kRecords + kCameraStreamCount * kArray, kTagStreamTable);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR base = block.As<UCHAR>();
    auto* records = reinterpret_cast<PHW_STREAM_INFORMATION>(base);
    for (ULONG i = 0; i < kCameraStreamCount; ++i) {
        auto* formats = reinterpret_cast<PKSDATAFORMAT*>(base + kRecords + i * kArray);
        records[i] = StreamTemplate(i, formats);
    }
    Context->StreamTable = static_cast<PHW_STREAM_INFORMATION>(block.Release());
    Context->StreamTableCount = kCameraStreamCount;
    return STATUS_SUCCESS;
}

void FreeStreamTable(CameraContext* Context) {
    FreePoolAndClear(Context->StreamTable, kTagStreamTable);
}
