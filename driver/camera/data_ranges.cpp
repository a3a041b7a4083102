/*
 * Builds the KS_DATARANGE_VIDEO ranges of the camera streams from a range kind, a picture size and
 * a frame interval, each range in its own pool block. FillDataRange derives the sample size and
 * bit rate from the kind's bit count and writes them into the range, its config caps and its video
 * info header. BuildDataRange allocates a range and stores it in one slot of a stream's format
 * array. SettleStreamRanges then packs the slots, so ranges that could not be built leave no gaps
 * and are not counted.
 */
#include "driver/camera/data_ranges.h"

#include "driver/camera/format_tables.h"
#include "driver/classlayer/static_guid.h"

namespace {

struct RangeLayout {
    GUID SubFormat;
    USHORT BitCount;
    ULONG Compression;
};

// Indexed by RangeKind. MJPEG ranges describe the picture the application gets as 24 bits per pixel,
// which is what the frame size and bit rate are computed from.
constexpr RangeLayout kRangeLayouts[] = {
    {
        .SubFormat = StaticGuid(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_YUY2)),
        .BitCount = 16,
        .Compression = kFourCcYuy2,
    },
    {
        .SubFormat = StaticGuid(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_RGB24)),
        .BitCount = 24,
        .Compression = KS_BI_RGB,
    },
    {
        .SubFormat = StaticGuid(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MJPG)),
        .BitCount = 24,
        .Compression = kFourCcMjpg,
    },
};

// Frames per second are taken as a whole number first (333333 gives 30), as the system's own
// capture tools compute it; the product saturates instead of wrapping for large pictures.
LONG BitsPerSecond(ULONG Width, ULONG Height, ULONG BitCount, ULONG Interval) {
    // Example: 640x480 YUY2 at 333333 gives 640*480*16*30 = 147456000 bits per second; an Interval
    // above 10000000 makes the whole-number rate, and so the bit rate, 0.
    const ULONGLONG rate = (ULONGLONG)Width * Height * BitCount * (10000000u / Interval);
    return rate > 0x7FFFFFFF ? 0x7FFFFFFF : (LONG)rate;
}

}  // namespace

void FillDataRange(KS_DATARANGE_VIDEO* Range, RangeKind Kind, ULONG Width, ULONG Height, ULONG Interval,
                   ULONG StreamFlag) {
    const RangeLayout& layout = kRangeLayouts[(ULONG)Kind];
    // Example: 640x480 RGB24 gives 640*480*3 = 921600 bytes; MJPEG gets the same size, since its
    // layout says 24 bits.
    const ULONG imageSize = Width * Height * (layout.BitCount / 8);
    const LONG bitRate = BitsPerSecond(Width, Height, layout.BitCount, Interval);
    const SIZE size = {(LONG)Width, (LONG)Height};
    RtlZeroMemory(Range, sizeof(*Range));

    Range->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    Range->DataRange.SampleSize = imageSize;
    Range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    Range->DataRange.SubFormat = layout.SubFormat;
    Range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    Range->bFixedSizeSamples = TRUE;
    Range->bTemporalCompression = TRUE;
    Range->StreamDescriptionFlags = StreamFlag;

    KS_VIDEO_STREAM_CONFIG_CAPS& caps = Range->ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    // Every size field holds the one picture size, and the minimum and maximum interval and rate
    // match, so each range offers exactly one configuration.
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = size;
    caps.MinOutputSize = caps.MaxOutputSize = size;
    caps.CropGranularityX = caps.CropGranularityY = 1;
    caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = caps.MaxFrameInterval = Interval;
    caps.MinBitsPerSecond = caps.MaxBitsPerSecond = bitRate;

    KS_VIDEOINFOHEADER& info = Range->VideoInfoHeader;
    info.dwBitRate = (DWORD)bitRate;
    // AvgTimePerFrame takes the same 100-ns interval as the caps.
    info.AvgTimePerFrame = Interval;
    info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    info.bmiHeader.biWidth = (LONG)Width;
    info.bmiHeader.biHeight = (LONG)Height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = layout.BitCount;
    info.bmiHeader.biCompression = layout.Compression;
    info.bmiHeader.biSizeImage = imageSize;
}

NTSTATUS BuildDataRange(PHW_STREAM_INFORMATION Stream, ULONG Slot, RangeKind Kind, ULONG Width, ULONG Height,
                        ULONG Interval, ULONG StreamFlag) {
    // Release is called only after the slot points into the block, leaving the memory with the
    // stream's format array.
    PoolBlock block(sizeof(KS_DATARANGE_VIDEO), kTagDataRange);
    if (!block) {
        // A null slot is what SettleStreamRanges drops later.
        Stream->StreamFormatsArray[Slot] = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* range = block.As<KS_DATARANGE_VIDEO>();
    FillDataRange(range, Kind, Width, Height, Interval, StreamFlag);
    Stream->StreamFormatsArray[Slot] = &range->DataRange;
    block.Release();
    return STATUS_SUCCESS;
}

void SettleStreamRanges(PHW_STREAM_INFORMATION Stream, ULONG Count) {
    PKSDATAFORMAT* slots = Stream->StreamFormatsArray;
    ULONG kept = 0;
    for (ULONG i = 0; i < Count; ++i) {
        if (slots[i] != nullptr) {
            // Example: slots A, null, B with Count 3 become A, B, null, and the entry count
            // becomes 2.
            slots[kept++] = slots[i];
        }
    }
    for (ULONG i = kept; i < Count; ++i) {
        slots[i] = nullptr;
    }
    Stream->NumberOfFormatArrayEntries = kept;
}
