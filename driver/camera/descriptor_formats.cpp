// The format walk of a video streaming interface: formats, their frame sizes and intervals, and the
// still sizes, turned into the FormatList and the ranges of the capture and still streams.
#include <ksmedia.h>

#include "driver/camera/data_ranges.h"
#include "driver/camera/descriptors.h"
#include "driver/classlayer/descriptor_reader.h"
#include "driver/classlayer/static_guid.h"
#include "driver/front/camera_context.h"
#include "driver/image/picture_limits.h"

namespace {

inline constexpr UCHAR kVsInputHeader = 0x01;
inline constexpr UCHAR kVsStillImageFrame = 0x03;
inline constexpr UCHAR kVsFormatUncompressed = 0x04;
inline constexpr UCHAR kVsFrameUncompressed = 0x05;
inline constexpr UCHAR kVsFormatMjpeg = 0x06;
inline constexpr UCHAR kVsFrameMjpeg = 0x07;
inline constexpr UCHAR kVsColorFormat = 0x0D;

// Format descriptors this driver does not stream (MPEG-2 TS, DV, frame-based, stream-based, H.264,
// H.264 simulcast, VP8, VP8 simulcast). Each counts as one of the input header's formats and is passed
// over with its frames.
inline constexpr UCHAR kOtherFormatSubtypes[] = {0x0A, 0x0C, 0x10, 0x12, 0x13, 0x15, 0x16, 0x18};

inline constexpr ULONG kInputHeaderLength = 13;
inline constexpr ULONG kFrameIntervalsOffset = 26;
inline constexpr ULONG kFrameLength = kFrameIntervalsOffset + 4;  // up to the first interval
inline constexpr ULONG kStillPatternsOffset = 5;

// The only uncompressed layout the pipeline converts; other uncompressed formats (NV12, ...) are passed
// over, since offering them as YUY2 would hand the application scrambled pictures.
inline constexpr GUID kFormatGuidYuy2 = StaticGuid(STATICGUIDOF(KSDATAFORMAT_SUBTYPE_YUY2));

// The ranges one entry of a list yields: First at base + k, Second (when there is one) at base + n + k,
// so that a stream lists all First ranges of a list before all its Second ranges.
struct RangePair {
    RangeKind First;
    bool HasSecond;
    RangeKind Second;
};

struct FormatKind {
    UCHAR FrameSubtype;
    ULONG FormatLength;  // the bytes of the format descriptor this kind needs
    ULONG FourCC;
    bool Twin;  // an RGB24 twin record follows the format's own record
    RangePair Frames;
    RangePair VideoStills;  // still method 1: stills taken from the video stream
    RangePair StillFrames;  // sizes from a still image frame descriptor
};

inline constexpr FormatKind kUncompressed = {
    .FrameSubtype = kVsFrameUncompressed,
    .FormatLength = 27,
    .FourCC = kFourCcYuy2,
    .Twin = true,
    .Frames = {RangeKind::Rgb24, true, RangeKind::Yuy2},
    .VideoStills = {RangeKind::Rgb24, true, RangeKind::Yuy2},
    .StillFrames = {RangeKind::Rgb24, true, RangeKind::Yuy2},
};

inline constexpr FormatKind kMjpeg = {
    .FrameSubtype = kVsFrameMjpeg,
    .FormatLength = 11,
    .FourCC = kFourCcMjpg,
    .Twin = false,
    .Frames = {RangeKind::Mjpg, false, RangeKind::Mjpg},
    .VideoStills = {RangeKind::Rgb24, false, RangeKind::Rgb24},
    .StillFrames = {RangeKind::Mjpg, false, RangeKind::Mjpg},
};

struct StreamingWalk {
    const UCHAR* End;  // end of the input header's descriptors, never past the configuration
    FormatList* Formats;
    PHW_STREAM_INFORMATION Capture;
    PHW_STREAM_INFORMATION Still;
    DescriptorTables* Tables;  // the camera's still method and format indexes
};

// One format's still list while its records are being built.
struct StillList {
    StillRecord* Records;
    ULONG Count;
};

ULONG RangesPerEntry(const RangePair& Pair) {
    return Pair.HasSecond ? 2 : 1;
}

// How many entries of a list of Wanted fit into the stream's array.
ULONG EntriesThatFit(PHW_STREAM_INFORMATION Stream, const RangePair& Pair, ULONG Wanted) {
    const ULONG room = (kStreamRangeCapacity - Stream->NumberOfFormatArrayEntries) / RangesPerEntry(Pair);
    return Wanted < room ? Wanted : room;
}

void BuildRangePair(PHW_STREAM_INFORMATION Stream, ULONG Base, ULONG Entries, ULONG Index,
                    const RangePair& Pair, ULONG Width, ULONG Height, ULONG Interval, ULONG StreamFlag) {
    BuildDataRange(Stream, Base + Index, Pair.First, Width, Height, Interval, StreamFlag);
    if (Pair.HasSecond) {
        BuildDataRange(Stream, Base + Entries + Index, Pair.Second, Width, Height, Interval, StreamFlag);
    }
}

bool SizeUsable(ULONG Width, ULONG Height) {
    return image::PictureSizeValid((int32_t)Width, (int32_t)Height);
}

bool IsFrameOf(const UCHAR* Descriptor, const FormatKind& Kind) {
    return IsClassDescriptor(Descriptor, Kind.FrameSubtype, kFrameLength);
}

// The intervals listed in a frame descriptor, as far as its bLength holds them; 0 for continuous.
ULONG ListedIntervals(const UCHAR* Frame) {
    const ULONG declared = Frame[25];
    const ULONG present = (Frame[0] - kFrameIntervalsOffset) / 4;
    return declared < present ? declared : present;
}

bool IsOtherFormat(UCHAR Subtype) {
    for (UCHAR other : kOtherFormatSubtypes) {
        if (Subtype == other) {
            return true;
        }
    }
    return false;
}

void ReplaceStillList(StillList* List, StillRecord* Records, ULONG Count) {
    if (List->Records != nullptr) {
        ExFreePoolWithTag(List->Records, kTagStillRecords);
    }
    List->Records = Records;
    List->Count = Count;
}

// Still method 1: the stills are cut from the video stream, so each of the format's frames gives an
// entry of the first frame's size.
void AddVideoStills(StreamingWalk& Walk, const FormatKind& Kind, const FrameRecord* Frames, ULONG FrameCount,
                    StillList* List) {
    const ULONG base = Walk.Still->NumberOfFormatArrayEntries;
    const ULONG entries = EntriesThatFit(Walk.Still, Kind.VideoStills, FrameCount);
    if (entries == 0) {
        return;
    }
    PoolBlock block(entries * sizeof(StillRecord), kTagStillRecords);
    if (!block) {
        return;
    }
    auto* stills = block.As<StillRecord>();
    for (ULONG k = 0; k < entries; ++k) {
        stills[k] = {Frames[0].Width, Frames[0].Height, k + 1};
        BuildRangePair(Walk.Still, base, entries, k, Kind.VideoStills, Frames[0].Width, Frames[0].Height,
                       kStillFrameInterval, kStreamFlagStill);
    }
    SettleStreamRanges(Walk.Still, base + entries * RangesPerEntry(Kind.VideoStills));
    ReplaceStillList(List, static_cast<StillRecord*>(block.Release()), entries);
}

// A still image frame descriptor: its size patterns up to the first empty one. A list that yields no
// size leaves the earlier one in place.
void AddStillFrames(StreamingWalk& Walk, const FormatKind& Kind, const UCHAR* Descriptor, StillList* List) {
    const ULONG declared = Descriptor[4];
    const ULONG present = (Descriptor[0] - kStillPatternsOffset) / 4;
    const ULONG base = Walk.Still->NumberOfFormatArrayEntries;
    const ULONG entries =
        EntriesThatFit(Walk.Still, Kind.StillFrames, declared < present ? declared : present);
    if (entries == 0) {
        return;
    }
    PoolBlock block(entries * sizeof(StillRecord), kTagStillRecords);
    if (!block) {
        return;
    }
    auto* stills = block.As<StillRecord>();
    ULONG built = 0;
    for (; built < entries; ++built) {
        const UCHAR* pattern = Descriptor + kStillPatternsOffset + 4 * built;
        const USHORT width = ReadLe16(pattern);
        const USHORT height = ReadLe16(pattern + 2);
        if (!SizeUsable(width, height)) {
            break;
        }
        stills[built] = {width, height, built + 1};
        BuildRangePair(Walk.Still, base, entries, built, Kind.StillFrames, width, height, kStillFrameInterval,
                       kStreamFlagStill);
    }
    SettleStreamRanges(Walk.Still, base + entries * RangesPerEntry(Kind.StillFrames));
    if (built != 0) {
        ReplaceStillList(List, static_cast<StillRecord*>(block.Release()), built);
    }
}

// The still descriptors behind a format's frames: still image frames, with colour matching passed
// over. Returns where the format's descriptors end.
const UCHAR* AddStills(StreamingWalk& Walk, const FormatKind& Kind, const UCHAR* Position, StillList* List) {
    DescriptorWalk cursor(Position, Walk.End);
    for (const UCHAR* d = cursor.Peek(); d != nullptr; d = cursor.Peek()) {
        if (IsClassDescriptor(d, kVsStillImageFrame, kStillPatternsOffset)) {
            AddStillFrames(Walk, Kind, d, List);
        } else if (!IsClassDescriptor(d, kVsColorFormat)) {
            break;
        }
        cursor.Skip();
    }
    return cursor.Position();
}

void AppendRecord(FormatList* Formats, ULONG FourCC, FrameRecord* Frames, ULONG FrameCount,
                  const StillList& Stills) {
    Formats->Records[Formats->Count++] = {
        .FourCC = FourCC,
        .FrameCount = FrameCount,
        .Frames = Frames,
        .StillCount = Stills.Count,
        .StillFrames = Stills.Records,
    };
}

// The frames of a format as the descriptors give them: how many follow the format descriptor (at most
// Declared), how many intervals they list, and where they end.
struct FrameSpan {
    ULONG Count;
    ULONG Intervals;
    const UCHAR* End;
};

FrameSpan MeasureFrames(const StreamingWalk& Walk, const FormatKind& Kind, const UCHAR* First,
                        ULONG Declared) {
    FrameSpan span = {0, 0, First};
    DescriptorWalk cursor(First, Walk.End);
    for (const UCHAR* d = cursor.Peek(); span.Count < Declared && d != nullptr && IsFrameOf(d, Kind);
         d = cursor.Peek()) {
        ++span.Count;
        span.Intervals += ListedIntervals(d);
        cursor.Skip();
    }
    span.End = cursor.Position();
    return span;
}

// Fills FrameRecord Index from its descriptor and builds its capture ranges. FALSE for a frame without
// a usable size or first interval; its record then stays empty.
bool AddFrame(StreamingWalk& Walk, const FormatKind& Kind, const UCHAR* Frame, FrameRecord* Records,
              ULONG Index, ULONG Entries, ULONG Base, PULONG* IntervalStore) {
    const USHORT width = ReadLe16(Frame + 5);
    const USHORT height = ReadLe16(Frame + 7);
    // The first listed interval, or dwMinFrameInterval of a frame with continuous intervals.
    const ULONG interval = ReadLe32(Frame + kFrameIntervalsOffset);
    if (!SizeUsable(width, height) || interval == 0) {
        return false;
    }
    const ULONG count = ListedIntervals(Frame);
    PULONG intervals = count != 0 ? *IntervalStore : nullptr;
    for (ULONG i = 0; i < count; ++i) {
        intervals[i] = ReadLe32(Frame + kFrameIntervalsOffset + 4 * i);
    }
    *IntervalStore += count;
    Records[Index] = {width, height, count, Frame[3], intervals};
    BuildRangePair(Walk.Capture, Base, Entries, Index, Kind.Frames, width, height, interval,
                   kStreamFlagCapture);
    return true;
}

enum class WalkEnd { Continue, Stop };

// One uncompressed or MJPEG format at Format. *Resume receives where the format loop goes on.
WalkEnd WalkFormat(StreamingWalk& Walk, const FormatKind& Kind, const UCHAR* Format, const UCHAR** Resume) {
    const FrameSpan span = MeasureFrames(Walk, Kind, Format + Format[0], Format[4]);
    *Resume = span.End;
    if (span.Count == 0) {
        return WalkEnd::Continue;  // a format without frames offers nothing
    }
    const ULONG records = Kind.Twin ? 2 : 1;
    const ULONG entries = EntriesThatFit(Walk.Capture, Kind.Frames, span.Count);
    if (entries == 0 || Walk.Formats->Count + records > kFormatRecordCapacity) {
        return WalkEnd::Stop;  // the tables are full: keep what they hold
    }
    (Kind.FourCC == kFourCcMjpg ? Walk.Tables->MjpegFormatIndex : Walk.Tables->UncompressedFormatIndex) =
        Format[3];

    PoolBlock block(entries * sizeof(FrameRecord) + span.Intervals * sizeof(ULONG), kTagFrameRecords);
    if (!block) {
        return WalkEnd::Stop;
    }
    auto* frames = block.As<FrameRecord>();
    PULONG intervalStore = reinterpret_cast<PULONG>(frames + entries);
    const ULONG base = Walk.Capture->NumberOfFormatArrayEntries;
    const ULONG rangeEnd = base + entries * RangesPerEntry(Kind.Frames);
    DescriptorWalk cursor(Format + Format[0], Walk.End);
    for (ULONG k = 0; k < entries; ++k) {
        if (!AddFrame(Walk, Kind, cursor.Next(), frames, k, entries, base, &intervalStore)) {
            // The frames before it stay offered; the format is listed once, up to the bad frame, with
            // no stills, and the formats after it are not read.
            SettleStreamRanges(Walk.Capture, rangeEnd);
            AppendRecord(Walk.Formats, Kind.FourCC, static_cast<FrameRecord*>(block.Release()), k + 1, {});
            return WalkEnd::Stop;
        }
    }
    SettleStreamRanges(Walk.Capture, rangeEnd);

    StillList stills = {nullptr, 0};
    if (Walk.Tables->StillCaptureMethod == 1) {
        AddVideoStills(Walk, Kind, frames, entries, &stills);
    }
    *Resume = AddStills(Walk, Kind, span.End, &stills);
    AppendRecord(Walk.Formats, Kind.FourCC, frames, entries, stills);
    if (Kind.Twin) {
        AppendRecord(Walk.Formats, kFourCcRgb24, frames, entries, stills);
    }
    block.Release();
    return WalkEnd::Continue;
}

const FormatKind* StreamedKind(const UCHAR* Descriptor) {
    if (IsClassDescriptor(Descriptor, kVsFormatUncompressed, kUncompressed.FormatLength) &&
        WireGuidEquals(Descriptor + 5, kFormatGuidYuy2)) {
        return &kUncompressed;
    }
    if (IsClassDescriptor(Descriptor, kVsFormatMjpeg, kMjpeg.FormatLength)) {
        return &kMjpeg;
    }
    return nullptr;
}

bool IsFormatDescriptor(const UCHAR* Descriptor) {
    if (Descriptor[1] != kCsInterface || Descriptor[0] < 3) {
        return false;
    }
    const UCHAR subtype = Descriptor[2];
    return subtype == kVsFormatUncompressed || subtype == kVsFormatMjpeg || IsOtherFormat(subtype);
}

// The formats behind the input header, up to bNumFormats of them and not past the header's
// wTotalLength, the configuration's end or the next interface.
void WalkFormats(StreamingWalk& Walk, const UCHAR* Header) {
    const ULONG declared = Header[3];
    DescriptorWalk cursor(Header + Header[0], Walk.End);
    for (ULONG read = 0; read < declared;) {
        const UCHAR* d = cursor.Peek();
        if (d == nullptr || IsInterfaceDescriptor(d)) {
            return;
        }
        if (!IsFormatDescriptor(d)) {
            cursor.Skip();  // frames of a passed-over format, vendor descriptors
            continue;
        }
        ++read;
        const FormatKind* kind = StreamedKind(d);
        if (kind == nullptr) {
            cursor.Skip();
            continue;
        }
        const UCHAR* resume = nullptr;
        if (WalkFormat(Walk, *kind, d, &resume) == WalkEnd::Stop) {
            return;
        }
        cursor = DescriptorWalk(resume, Walk.End);
    }
}

bool StreamTableUsable(PHW_STREAM_INFORMATION StreamTable) {
    return StreamTable != nullptr && StreamTable[0].StreamFormatsArray != nullptr &&
           StreamTable[1].StreamFormatsArray != nullptr;
}

void ClearStreamArrays(PHW_STREAM_INFORMATION StreamTable) {
    FreeStreamRanges(StreamTable, kDescriptorStreamCount);
    for (ULONG s = 0; s < kDescriptorStreamCount; ++s) {
        RtlZeroMemory(StreamTable[s].StreamFormatsArray, kStreamRangeCapacity * sizeof(PKSDATAFORMAT));
    }
}

}  // namespace

NTSTATUS ParseStreamingFormats(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                               PUSB_INTERFACE_DESCRIPTOR StreamingInterface, FormatList* Formats,
                               PHW_STREAM_INFORMATION StreamTable, CameraContext* Context) {
    if (ConfigurationDescriptor == nullptr || StreamingInterface == nullptr || Formats == nullptr ||
        Context == nullptr || !StreamTableUsable(StreamTable)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = base + ConfigurationDescriptor->wTotalLength;
    const auto* interface = reinterpret_cast<const UCHAR*>(StreamingInterface);
    if (interface < base || interface >= end) {
        return STATUS_INVALID_PARAMETER;
    }
    ClearStreamArrays(StreamTable);
    FreeFormatList(Formats);
    PoolBlock records(kFormatRecordCapacity * sizeof(FormatRecord), kTagFormatList);
    if (!records) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Formats->Records = static_cast<FormatRecord*>(records.Release());

    const UCHAR* header = FindClassDescriptor(interface, end, kVsInputHeader, kInputHeaderLength);
    if (header != nullptr) {
        Context->Descriptors.StillCaptureMethod = header[9];
        // wTotalLength counts from the header; the configuration's end bounds it in any case.
        const ULONG total = ReadLe16(header + 4);
        const ULONG left = (ULONG)(end - header);
        StreamingWalk walk = {
            .End = header + (total < left ? total : left),
            .Formats = Formats,
            .Capture = &StreamTable[0],
            .Still = &StreamTable[1],
            .Tables = &Context->Descriptors,
        };
        WalkFormats(walk, header);
    }
    Context->Descriptors.StreamingInterfaceFound = StreamTable[0].NumberOfFormatArrayEntries != 0;
    return STATUS_SUCCESS;
}
