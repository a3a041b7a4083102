// The video-control set: the still pin's trigger capabilities and mode, and the frame rates of the
// capture pin's formats.
#include <ksmedia.h>

#include "driver/controls/property_request.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

// Stream numbers as the adapter dispatcher uses them: 1 is the still stream and 0 is the capture
// stream.
inline constexpr ULONG kStillStream = 1;
inline constexpr ULONG kCaptureStream = 0;
// Reported as the still pin's capabilities and as its mode. A Set with either bit set fires a
// trigger.
inline constexpr ULONG kTriggerModes =
    KS_VideoControlFlag_Trigger | KS_VideoControlFlag_ExternalTriggerEnable;
inline constexpr LONGLONG kUnknownMaximumRate = 2000000;  // 100-ns units: 5 frames per second
inline constexpr ULONG kStillFromVideoStream = 1;         // bStillCaptureMethod 1

// The frame record of an exact format and size, or null.
const FrameRecord* FindFrameRecord(const FormatList& Formats, ULONG FourCC, ULONG Width, ULONG Height) {
    // The outer loop is bounded by Count, by kFormatRecordCapacity and by a null record array. The
    // inner loop runs only for a format whose FourCC matches. The first width and height match
    // wins.
    for (ULONG i = 0; Formats.Records != nullptr && i < Formats.Count && i < kFormatRecordCapacity; ++i) {
        const FormatRecord& format = Formats.Records[i];
        for (ULONG f = 0; format.FourCC == FourCC && format.Frames != nullptr && f < format.FrameCount; ++f) {
            if (format.Frames[f].Width == Width && format.Frames[f].Height == Height) {
                return &format.Frames[f];
            }
        }
    }
    return nullptr;
}

// Only the still stream has trigger capabilities. Asking for any other stream index gets
// STATUS_NOT_SUPPORTED.
NTSTATUS GetCaps(PropertyRequest& Request) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* caps = ValueBuffer<KSPROPERTY_VIDEOCONTROL_CAPS_S>(Request, &status);
    if (caps == nullptr) {
        return status;
    }
    if (caps->StreamIndex != kStillStream) {
        return STATUS_NOT_SUPPORTED;
    }
    caps->VideoControlCaps = kTriggerModes;
    Request.Returned = sizeof(*caps);
    return STATUS_SUCCESS;
}

NTSTATUS GetActualFrameRate(PropertyRequest& Request) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* rate = ValueBuffer<KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S>(Request, &status);
    if (rate == nullptr) {
        return status;
    }
    const CameraContext* context = Request.Context;
    // Answered only for stream 0 while capture runs. Otherwise no current rate exists to report.
    if (rate->StreamIndex != kCaptureStream || context->Device.CaptureRunning == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const SelectedFormat& capture = context->Device.Capture;
    const FrameRecord* frame =
        FindFrameRecord(context->Descriptors.Formats, capture.Compression, capture.Width, capture.Height);
    // The stored interval is scaled by 10 into the 100-ns units of the property. For example,
    // 33333 becomes 333330.
    rate->CurrentActualFrameRate = LONGLONG{context->Device.FrameIntervalUs} * 10;
    // The first interval in the frame record's list is reported. If there is no record, or its
    // list is empty or null, the fixed fallback is reported instead.
    rate->CurrentMaxAvailableFrameRate =
        frame != nullptr && frame->IntervalCount > 0 && frame->Intervals != nullptr
            ? LONGLONG{frame->Intervals[0]}
            : kUnknownMaximumRate;
    Request.Returned = sizeof(*rate);
    return STATUS_SUCCESS;
}

// The intervals of the format behind one of the stream's ranges: a multiple-item header and 64-bit
// intervals, 100-ns units.
NTSTATUS GetFrameRates(PropertyRequest& Request) {
    // The input half of the request names the stream and range. A missing input, a missing stream
    // table, or an index past either table gives STATUS_INVALID_PARAMETER.
    const auto* query = RequestBuffer<KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S>(Request);
    const CameraContext* context = Request.Context;
    if (query == nullptr || context->StreamTable == nullptr ||
        query->StreamIndex >= context->StreamTableCount) {
        return STATUS_INVALID_PARAMETER;
    }
    const HW_STREAM_INFORMATION& stream = context->StreamTable[query->StreamIndex];
    if (query->RangeIndex >= stream.NumberOfFormatArrayEntries || stream.StreamFormatsArray == nullptr ||
        stream.StreamFormatsArray[query->RangeIndex] == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* range =
        reinterpret_cast<const KS_DATARANGE_VIDEO*>(stream.StreamFormatsArray[query->RangeIndex]);
    const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
    // The range's compression, width and height select the descriptor frame record. The signed
    // bitmap width and height are cast to ULONG for the lookup.
    const FrameRecord* frame =
        FindFrameRecord(context->Descriptors.Formats, bitmap.biCompression,
                        static_cast<ULONG>(bitmap.biWidth), static_cast<ULONG>(bitmap.biHeight));
    // With no record, the answer is just the multiple-item header with Count 0. For example, three
    // intervals make 8 + 3 × 8 = 32 bytes.
    const ULONG count = frame != nullptr && frame->Intervals != nullptr ? frame->IntervalCount : 0;
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + count * sizeof(LONGLONG);
    NTSTATUS status = STATUS_SUCCESS;
    auto* answer = ValueBuffer<KSMULTIPLE_ITEM>(Request, &status, size);
    if (answer == nullptr) {
        return status;
    }
    answer->Size = size;
    answer->Count = count;
    // Intervals follow the header directly. Each one is widened to 64 bits and copied byte-wise,
    // so the store assumes nothing about how Request.Data is aligned.
    PUCHAR intervals = Request.Data + sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < count; ++i) {
        const LONGLONG interval = frame->Intervals[i];
        RtlCopyMemory(intervals + i * sizeof(LONGLONG), &interval, sizeof(interval));
    }
    Request.Returned = size;
    return STATUS_SUCCESS;
}

// A trigger on a camera that takes stills from the video stream is the next video frame; otherwise the
// camera is asked for a still through the streaming interface.
NTSTATUS SetMode(PropertyRequest& Request) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* mode = ValueBuffer<KSPROPERTY_VIDEOCONTROL_MODE_S>(Request, &status);
    if (mode == nullptr) {
        return status;
    }
    if (mode->StreamIndex != kStillStream) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((static_cast<ULONG>(mode->Mode) & kTriggerModes) != 0) {
        CameraContext* context = Request.Context;
        if (context->Descriptors.StillCaptureMethod == kStillFromVideoStream) {
            // Only a flag is set here. The still is taken from a later video frame by the code
            // that reads StillTriggerPending.
            context->Device.StillTriggerPending = 1;
        } else {
            UCHAR trigger = 1;
            if (!UvcSetControl(context, kUvcSetCur, ControlSelectorValue(kVsStillImageTrigger),
                               kStreamingInterfaceIndex, &trigger, sizeof(trigger))) {
                return STATUS_UNSUCCESSFUL;
            }
        }
    }
    Request.Returned = sizeof(*mode);
    return STATUS_SUCCESS;
}

// Always reports both trigger flags. It does not check the stream index and does not reflect what
// SetMode was given.
NTSTATUS GetMode(PropertyRequest& Request) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* mode = ValueBuffer<KSPROPERTY_VIDEOCONTROL_MODE_S>(Request, &status);
    if (mode == nullptr) {
        return status;
    }
    mode->Mode = kTriggerModes;
    Request.Returned = sizeof(*mode);
    return STATUS_SUCCESS;
}

}  // namespace

// MODE is the only settable property. A Set on CAPS, ACTUAL_FRAME_RATE or FRAME_RATES, and any
// unknown id, gets STATUS_NOT_SUPPORTED.
NTSTATUS VideoControlProperty(PropertyRequest& Request) {
    switch (Request.Property->Id) {
        case KSPROPERTY_VIDEOCONTROL_CAPS:
            return Request.Set ? STATUS_NOT_SUPPORTED : GetCaps(Request);
        case KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE:
            return Request.Set ? STATUS_NOT_SUPPORTED : GetActualFrameRate(Request);
        case KSPROPERTY_VIDEOCONTROL_FRAME_RATES:
            return Request.Set ? STATUS_NOT_SUPPORTED : GetFrameRates(Request);
        case KSPROPERTY_VIDEOCONTROL_MODE:
            return Request.Set ? SetMode(Request) : GetMode(Request);
        default:
            return STATUS_NOT_SUPPORTED;
    }
}
