#include "driver/camera/capture.h"

#include "driver/camera/format_tables.h"
#include "driver/camera/working_buffers.h"
#include "driver/classlayer/alternate_setting.h"
#include "driver/classlayer/descriptor_reader.h"
#include "driver/controls/settings.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"
#include "driver/image/jpeg_decoder.h"

namespace {

// Video-streaming interface selectors.
inline constexpr UCHAR kVsProbeControl = 0x01;
inline constexpr UCHAR kVsCommitControl = 0x02;
inline constexpr UCHAR kVsStillProbeControl = 0x03;
inline constexpr UCHAR kVsStillCommitControl = 0x04;

inline constexpr UCHAR kStreamingInterfaceNumber = 1;
// The format key of CaptureModeKind::FormatFour, in place of a FourCC: the probes name format index 4.
inline constexpr ULONG kFormatKeyIndexFour = 4;
inline constexpr UCHAR kFormatIndexFour = 4;
inline constexpr USHORT kCompressionQuality = 61;
inline constexpr ULONG kUnknownFrameIntervalUs = 200000;
inline constexpr ULONG kDefaultCameraInterval = 333333;
// A retry asks for the default interval: the rate a camera is surest to carry.
inline constexpr ULONG kRetryFrameIntervalUs = kDefaultCameraInterval / 10;
// Systems before WDM 1.10 cannot select alternate settings above 7.
inline constexpr ULONG kOldSystemAlternateLimit = 7;

#pragma pack(push, 1)
// The video probe and commit control of a UVC 1.0 camera.
struct VideoProbeControl {
    USHORT bmHint;
    UCHAR bFormatIndex;
    UCHAR bFrameIndex;
    ULONG dwFrameInterval;
    USHORT wKeyFrameRate;
    USHORT wPFrameRate;
    USHORT wCompQuality;
    USHORT wCompWindowSize;
    USHORT wDelay;
    ULONG dwMaxVideoFrameSize;
    ULONG dwMaxPayloadTransferSize;
};
// The still probe and commit control.
struct StillProbeControl {
    UCHAR bFormatIndex;
    UCHAR bFrameIndex;
    UCHAR bCompressionIndex;
    ULONG dwMaxVideoFrameSize;
    ULONG dwMaxPayloadTransferSize;
};
#pragma pack(pop)
static_assert(sizeof(VideoProbeControl) == 26);
static_assert(sizeof(StillProbeControl) == 11);

struct IntervalMapEntry {
    ULONG Microseconds;
    ULONG Interval;  // 100-ns units
};
constexpr IntervalMapEntry kIntervalMap[] = {
    {.Microseconds = 16666, .Interval = 166666},   {.Microseconds = 40000, .Interval = 400000},
    {.Microseconds = 50000, .Interval = 500000},   {.Microseconds = 66666, .Interval = 666666},
    {.Microseconds = 80000, .Interval = 800000},   {.Microseconds = 100000, .Interval = 1000000},
    {.Microseconds = 125000, .Interval = 1250000}, {.Microseconds = 133333, .Interval = 1333333},
    {.Microseconds = 200000, .Interval = 2000000},
};

// Bytes one transaction of alternate settings 1 to 11 carries; a high-bandwidth endpoint moves a
// multiple of it per microframe.
constexpr ULONG kBasePacketSizes[] = {192, 384, 512, 640, 800, 944, 640, 800, 992, 896, 1020};

struct ProbeAnswer {
    ULONG MaxVideoFrameSize;
    ULONG MaxPayloadTransferSize;
};

void StoreLe16(PUCHAR p, USHORT v) {
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
}
void StoreLe32(PUCHAR p, ULONG v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (UCHAR)(v >> (8 * i));
    }
}

// Runs SET_CUR probe, GET_CUR probe and SET_CUR commit on the streaming interface, stopping at the first
// request that fails; Control holds the request and then what the camera answered.
bool ProbeAndCommit(CameraContext* Context, UCHAR ProbeSelector, UCHAR CommitSelector, PUCHAR Control,
                    ULONG Length) {
    PAGED_CODE();
    return UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(ProbeSelector), kStreamingInterfaceIndex,
                         Control, Length) &&
           UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(ProbeSelector), kStreamingInterfaceIndex,
                         Control, Length) &&
           UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(CommitSelector), kStreamingInterfaceIndex,
                         Control, Length);
}

// bFormatIndex by format key: the stream's FourCC, or kFormatKeyIndexFour; the indexes are this camera's
// own.
UCHAR FormatIndexFor(const DescriptorTables& Tables, ULONG Key) {
    if (Key == kFourCcRgb24 || Key == kFourCcYuy2) {
        return Tables.UncompressedFormatIndex;
    }
    if (Key == kFormatKeyIndexFour) {
        return kFormatIndexFour;
    }
    return Tables.MjpegFormatIndex;
}

// The record of the format whose FourCC is Key, else the first; null before any format was parsed.
const FormatRecord* FindFormat(const FormatList& Formats, ULONG Key) {
    if (Formats.Records == nullptr || Formats.Count == 0) {
        return nullptr;
    }
    for (ULONG i = 0; i < Formats.Count && i < kFormatRecordCapacity; ++i) {
        if (Formats.Records[i].FourCC == Key) {
            return &Formats.Records[i];
        }
    }
    return &Formats.Records[0];
}

const FrameRecord* FindFrame(const FormatRecord* Format, ULONG Width, ULONG Height) {
    if (Format == nullptr || Format->Frames == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < Format->FrameCount; ++i) {
        if (Format->Frames[i].Width == Width && Format->Frames[i].Height == Height) {
            return &Format->Frames[i];
        }
    }
    return nullptr;
}

// The frame interval capture asks for, in microseconds: the requested one when the frame lists it, or
// the slowest the frame lists when the capture mode says so.
ULONG CaptureIntervalUs(const CameraState& Camera, const FrameRecord* Frame, CaptureModeKind CaptureMode) {
    if (Frame == nullptr || Frame->IntervalCount == 0 || Frame->Intervals == nullptr) {
        return kUnknownFrameIntervalUs;
    }
    if (RunsAtSlowestRate(CaptureMode)) {
        return Frame->Intervals[Frame->IntervalCount - 1] / 10;
    }
    for (ULONG i = 0; i < Frame->IntervalCount; ++i) {
        if (Frame->Intervals[i] / 10 == Camera.FrameIntervalUs) {
            return Camera.FrameIntervalUs;
        }
    }
    return Frame->Intervals[0] / 10;
}

// The lowest alternate setting whose bandwidth carries Payload bytes per (micro)frame, or -1.
LONG ChooseAlternateSetting(const AltSettingTable& Table, ULONG Payload) {
    LONG chosen = -1;
    for (ULONG i = 0; i < Table.Count && i < kAltSettingCapacity; ++i) {
        const AltSettingEntry& entry = Table.Entries[i];
        if (entry.Bandwidth >= Payload && (chosen < 0 || entry.AlternateSetting < (ULONG)chosen)) {
            chosen = (LONG)entry.AlternateSetting;
        }
    }
    if (chosen > (LONG)kOldSystemAlternateLimit && !IoIsWdmVersionAvailable(1, 0x10)) {
        chosen = kOldSystemAlternateLimit;
    }
    return chosen;
}

// What the streaming pipe of the selected setting moves, and so how the engine splits its packets.
void RecordStreamingPipe(CameraState& Camera) {
    const PUSBD_INTERFACE_INFORMATION video = Camera.VideoInterface;
    Camera.MaxPacketSize = video->NumberOfPipes != 0 ? video->Pipes[0].MaximumPacketSize : 0;
    const ULONG alternate = video->AlternateSetting;
    ULONG transactions = 1;
    if (alternate >= 1 && alternate <= sizeof(kBasePacketSizes) / sizeof(kBasePacketSizes[0])) {
        transactions = Camera.MaxPacketSize / kBasePacketSizes[alternate - 1];
    }
    // A pipe smaller than the nominal transaction (a full-speed camera) still moves one per frame.
    Camera.TransactionsPerMicroframe = (UCHAR)(transactions != 0 ? transactions : 1);
}

void ResetCaptureState(CameraState& Camera) {
    InterlockedExchange(&Camera.RepeatLastFrame, 0);
    Camera.EofSeen = 0;
    Camera.StillTriggerPending = 0;
    Camera.FrameBytes = 0;
    Camera.PipelineFlags = 0;
    Camera.SnapshotRequest = 0;
    Camera.LastFrameBytes = 0;
    Camera.Zoom = {};
}

// The pipeline's size fields and counters for a new capture, and a black first working picture.
void PreparePipeline(CameraState& Camera) {
    const ULONG width = Camera.Capture.Width;
    const ULONG height = Camera.Capture.Height;
    Camera.PipelineWidth = width;
    Camera.PipelineHeight = height;
    Camera.PipelineWidthHundreds = (width / 100 + 1) & ~1u;
    Camera.PipelineHeightHundreds = (height / 100 + 1) & ~1u;
    Camera.PipelineFrames = 0;
    Camera.PipelineFailures = 0;
    const ULONGLONG picture = (ULONGLONG)width * height * 3;
    if (Camera.WorkBuffers[0] != nullptr) {
        const ULONGLONG room = Camera.WorkBufferBytes[0];
        RtlZeroMemory(Camera.WorkBuffers[0], (SIZE_T)(picture < room ? picture : room));
    }
}

// The standard Huffman tables go into the decoder once; a decoder that could not take them stays unused.
void PrepareDecoder(CameraState& Camera) {
    if (Camera.Decoder == nullptr || Camera.DecoderFailed || Camera.DecoderTablesLoaded) {
        return;
    }
    if (image::LoadStandardHuffmanTables(Camera.Decoder) == 0) {
        Camera.DecoderTablesLoaded = 1;
    } else {
        Camera.DecoderFailed = 1;
    }
}

ProbeAnswer RunVideoProbe(CameraContext* Context, UCHAR FormatIndex, UCHAR FrameIndex, ULONG Interval) {
    PAGED_CODE();
    UCHAR probe[sizeof(VideoProbeControl)] = {};
    probe[offsetof(VideoProbeControl, bFormatIndex)] = FormatIndex;
    probe[offsetof(VideoProbeControl, bFrameIndex)] = FrameIndex;
    StoreLe32(probe + offsetof(VideoProbeControl, dwFrameInterval), Interval);
    StoreLe16(probe + offsetof(VideoProbeControl, wCompQuality), kCompressionQuality);
    // The camera's answer is what counts, whatever step failed: a camera that did not answer leaves
    // a payload of 0, which no bandwidth-carrying setting is chosen for.
    ProbeAndCommit(Context, kVsProbeControl, kVsCommitControl, probe, sizeof(probe));
    return {
        .MaxVideoFrameSize = ReadLe32(probe + offsetof(VideoProbeControl, dwMaxVideoFrameSize)),
        .MaxPayloadTransferSize = ReadLe32(probe + offsetof(VideoProbeControl, dwMaxPayloadTransferSize)),
    };
}

// The interval the camera runs at now, and the frame rate that follows from it.
void KeepFrameInterval(CameraState& Camera, ULONG IntervalUs) {
    Camera.FrameIntervalUs = IntervalUs;
    const ULONG divisor = IntervalUs / 10;
    Camera.FrameRate100 = divisor != 0 ? 10000000 / divisor : 0;
}

// Probe, commit and select until a setting is taken. A refused selection is retried at the default
// interval, once for each interval the frame lists; after that, or when no setting carries the payload,
// the interface goes back to alternate setting 0.
NTSTATUS NegotiateCapture(CameraContext* Context, const FrameRecord* Frame, UCHAR FormatIndex) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    const UCHAR frameIndex = Frame != nullptr ? (UCHAR)Frame->FrameIndex : 1;
    const ULONG attempts = Frame != nullptr && Frame->IntervalCount != 0 ? Frame->IntervalCount : 1;
    ULONG intervalUs = camera.FrameIntervalUs;
    camera.SelectionFailures = 0;
    for (;;) {
        const ProbeAnswer answer =
            RunVideoProbe(Context, FormatIndex, frameIndex, CameraIntervalFor(intervalUs));
        camera.MaxVideoFrameSize = answer.MaxVideoFrameSize;
        camera.MaxPayloadTransferSize = answer.MaxPayloadTransferSize;
        if (Context->Descriptors.BulkStreaming) {
            // A bulk camera streams in the setting it is in once the commit is made; selecting it again
            // would stop it.
            ResetCaptureState(camera);
            KeepFrameInterval(camera, intervalUs);
            return STATUS_SUCCESS;
        }
        const LONG alternate =
            ChooseAlternateSetting(Context->Descriptors.AltSettings, answer.MaxPayloadTransferSize);
        if (alternate < 0) {
            camera.FrameRate100 = 0;
            return SelectStreamingSetting(Context, 0);
        }
        PUSBD_INTERFACE_INFORMATION video = camera.VideoInterface;
        if (video->AlternateSetting == 0) {
            video->AlternateSetting = (UCHAR)alternate;
        }
        ResetCaptureState(camera);
        camera.PacketSizeIndex = video->AlternateSetting;
        NTSTATUS status = SelectStreamingSetting(Context, video->AlternateSetting);
        if (NT_SUCCESS(status)) {
            KeepFrameInterval(camera, intervalUs);
            return status;
        }
        // The refused setting is not in force; the next attempt chooses again from the camera's answer.
        video->AlternateSetting = 0;
        if (++camera.SelectionFailures >= attempts) {
            camera.FrameRate100 = 0;
            SelectStreamingSetting(Context, 0);
            return status;
        }
        intervalUs = kRetryFrameIntervalUs;
    }
}

bool Contains(const WCHAR* Text, const char* Needle) {
    for (const WCHAR* start = Text; *start != 0; ++start) {
        ULONG i = 0;
        while (Needle[i] != 0 && start[i] == (WCHAR)(UCHAR)Needle[i]) {
            ++i;
        }
        if (Needle[i] == 0) {
            return true;
        }
    }
    return false;
}

// The still probe's frame index: the still size in the still list of the format (the patterns of its
// still image frame descriptor), else in its frame list, else the first frame.
UCHAR StillFrameIndex(const CameraState& Camera, const FormatList& Formats) {
    const FormatRecord* format = FindFormat(Formats, Camera.Still.Compression);
    if (format == nullptr) {
        return 1;
    }
    if (format->StillFrames != nullptr) {
        for (ULONG i = 0; i < format->StillCount; ++i) {
            const StillRecord& still = format->StillFrames[i];
            if (still.Width == Camera.Still.Width && still.Height == Camera.Still.Height) {
                return (UCHAR)still.StillIndex;
            }
        }
    }
    const FrameRecord* frame = FindFrame(format, Camera.Still.Width, Camera.Still.Height);
    if (frame == nullptr && format->Frames != nullptr && format->FrameCount != 0) {
        frame = &format->Frames[0];
    }
    return frame != nullptr ? (UCHAR)frame->FrameIndex : 1;
}

}  // namespace

NTSTATUS SelectStreamingSetting(CameraContext* Context, ULONG AlternateSetting) {
    PAGED_CODE();
    PUSBD_INTERFACE_INFORMATION video = Context->Device.VideoInterface;
    if (video == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    video->InterfaceNumber = kStreamingInterfaceNumber;
    video->AlternateSetting = (UCHAR)AlternateSetting;
    return SelectAlternateSetting(Context, video);
}

ULONG CameraIntervalFor(ULONG FrameIntervalUs) {
    for (const IntervalMapEntry& entry : kIntervalMap) {
        if (entry.Microseconds == FrameIntervalUs) {
            return entry.Interval;
        }
    }
    return kDefaultCameraInterval;
}

ULONG IdentifyProcessor() {
    PAGED_CODE();
    constexpr char16_t kProcessorKey[] =
        u"\\Registry\\MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    WCHAR vendor[64] = {};
    WCHAR identifier[128] = {};
    ReadRegistryString(RTL_REGISTRY_ABSOLUTE, WSTR(kProcessorKey), WSTR(u"VendorIdentifier"), vendor,
                       sizeof(vendor) / sizeof(vendor[0]), nullptr);
    ReadRegistryString(RTL_REGISTRY_ABSOLUTE, WSTR(kProcessorKey), WSTR(u"Identifier"), identifier,
                       sizeof(identifier) / sizeof(identifier[0]), nullptr);
    if (Contains(vendor, "Intel")) {
        return 1;
    }
    if (Contains(vendor, "AMD") && Contains(identifier, "Family 15")) {
        if (Contains(identifier, "x86")) {
            return 2;
        }
        if (Contains(identifier, "AMD64")) {
            return 3;
        }
    }
    return 0;
}

NTSTATUS StartVideoCapture(CameraContext* Context) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    if (camera.VideoInterface == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (TraceSwitch == 1) {
        DbgPrint("Start Video Capture\n");
    }
    LoadSettings(Context);
    Context->CaptureStreamOpened = 1;
    PreparePipeline(camera);
    ProcessorKind = IdentifyProcessor();
    PrepareDecoder(camera);

    const CaptureModeKind mode = Context->Controls.CaptureMode;
    const ULONG key = mode == CaptureModeKind::FormatFour ? kFormatKeyIndexFour : camera.Capture.Compression;
    camera.MjpegMode = key == kFourCcMjpg ? 1 : 0;
    const FrameRecord* frame = FindFrame(FindFormat(Context->Descriptors.Formats, camera.Capture.Compression),
                                         camera.Capture.Width, camera.Capture.Height);
    camera.FrameIntervalUs = CaptureIntervalUs(camera, frame, mode);
    NTSTATUS status = NegotiateCapture(Context, frame, FormatIndexFor(Context->Descriptors, key));
    if (camera.VideoInterface->AlternateSetting == 0 && !Context->Descriptors.BulkStreaming) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        ApplyStoredControls(Context);
        RecordStreamingPipe(camera);
        if (camera.MaxPacketSize != 0) {
            camera.PacketsPerFrame =
                (camera.MaxVideoFrameSize + camera.MaxPacketSize - 1) / camera.MaxPacketSize;
        }
    }
    UCHAR priority = 0;
    if (UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(kCtAutoExposurePriority),
                      kCameraTerminalIndex, &priority, sizeof(priority))) {
        camera.AutoExposurePriorityAtStart = priority;
    }
    return status;
}

NTSTATUS StartStillCapture(CameraContext* Context) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    PUSBD_INTERFACE_INFORMATION video = camera.VideoInterface;
    if (video == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG key = Context->Controls.CaptureMode == CaptureModeKind::FormatFour ? kFormatKeyIndexFour
                                                                                   : camera.Still.Compression;
    UCHAR probe[sizeof(StillProbeControl)] = {};
    probe[offsetof(StillProbeControl, bFormatIndex)] = FormatIndexFor(Context->Descriptors, key);
    probe[offsetof(StillProbeControl, bFrameIndex)] = StillFrameIndex(camera, Context->Descriptors.Formats);
    if (!ProbeAndCommit(Context, kVsStillProbeControl, kVsStillCommitControl, probe, sizeof(probe))) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG payload = ReadLe32(probe + offsetof(StillProbeControl, dwMaxPayloadTransferSize));
    LONG chosen = ChooseAlternateSetting(Context->Descriptors.AltSettings, payload);
    NTSTATUS status = STATUS_SUCCESS;
    if (chosen < 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        chosen = 0;
    }
    // Stills come down the capture pipe: without a running capture there is no bandwidth to share.
    const ULONG current = video->AlternateSetting;
    if (current == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG target = (ULONG)chosen > current ? (ULONG)chosen : current;
    const NTSTATUS selected = SelectStreamingSetting(Context, target);
    if (!NT_SUCCESS(selected)) {
        SelectStreamingSetting(Context, current);
        return selected;
    }
    RecordStreamingPipe(camera);
    return status;
}

NTSTATUS StopVideoCapture(CameraContext* Context) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    if (TraceSwitch == 1) {
        DbgPrint("Stop Video Capture\n");
    }
    MarkFramesUnverified(Context);
    if (camera.ChipSupported == 1 || camera.ChipSupported == -1) {
        SaveCaptureOptions(Context, camera.PacketSizeIndex);
    }
    SaveControlValues(Context);
    const NTSTATUS status = SelectStreamingSetting(Context, 0);
    InterlockedExchange(&camera.CaptureRunning, 0);
    return status;
}
