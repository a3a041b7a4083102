/*
 * Answers a UVC video-streaming interface's class requests against a Profile held by reference. A
 * SET_CUR payload is decoded and then repaired by NegotiateVideo or NegotiateStill. These resolve
 * format, frame and interval against the profile and fill in the sizes before the result is stored
 * as probe or commit. GET requests encode either the stored state or a freshly negotiated one. The
 * stream side reads VideoGeometry and StillGeometry, which prefer a commit over a probe, and polls
 * TakeStillTrigger.
 */
#include "virtualcam/streaming_controls.h"

#include <algorithm>
#include <cstdlib>

namespace virtualcam {

namespace {

// Stands in wherever a frame gives no usable interval, and replaces a 0 interval before
// RequiredPayloadSize divides by it.
constexpr uint32_t kFallbackInterval = 333333;  // 30 frames per second, in 100-ns units

// ResolveFormat never picks a frame-based format or one without frames, so every resolved index
// has at least one frame behind it.
bool Streamable(const FormatDescription& format) {
    return format.kind != FormatKind::kFrameBased && !format.frames.empty();
}

// 1-based index of a streamable format: `requested` when it is one, else the first there is (0: none).
uint8_t ResolveFormat(const Profile& profile, uint8_t requested) {
    // With three formats of which only the second is streamable, requests 1, 2 and 7 all resolve
    // to 2.
    if (requested >= 1 && requested <= profile.formats.size() && Streamable(profile.formats[requested - 1])) {
        return requested;
    }
    for (size_t i = 0; i < profile.formats.size(); ++i) {
        if (Streamable(profile.formats[i])) {
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0;
}

uint8_t ResolveFrame(const FormatDescription& format, uint8_t requested) {
    const size_t count = format.frames.size();
    if (requested >= 1 && requested <= count) {
        return requested;
    }
    // For example, with three frames and a default of 0, a request of 9 gives frame 1.
    return format.defaultFrameIndex >= 1 && format.defaultFrameIndex <= count ? format.defaultFrameIndex : 1;
}

// Preference order is the frame's own default, then the minimum of a continuous range or the first
// listed interval, then 30 frames per second.
uint32_t DefaultInterval(const FrameDescription& frame) {
    if (frame.defaultInterval != 0) {
        return frame.defaultInterval;
    }
    if (frame.continuous) {
        return frame.minInterval != 0 ? frame.minInterval : kFallbackInterval;
    }
    return frame.intervals.empty() ? kFallbackInterval : frame.intervals.front();
}

// The interval the frame offers that is nearest to the one asked for (0 asks for the default).
uint32_t NearestInterval(const FrameDescription& frame, uint32_t requested) {
    if (requested == 0) {
        return DefaultInterval(frame);
    }
    if (frame.continuous) {
        // std::clamp needs min not above max, and a range with no minimum has nothing to clamp to,
        // so the default stands in.
        if (frame.minInterval == 0 || frame.maxInterval < frame.minInterval) {
            return DefaultInterval(frame);
        }
        const uint32_t clamped = std::clamp(requested, frame.minInterval, frame.maxInterval);
        if (frame.intervalStep == 0) {
            return clamped;
        }
        // Rounds to the nearest step above minInterval and then caps it. With min 100, step 100
        // and max 250, a request of 240 gives 200, while 250 rounds to 300 and is capped to 250.
        const uint32_t steps = (clamped - frame.minInterval + frame.intervalStep / 2) / frame.intervalStep;
        return std::min(frame.minInterval + steps * frame.intervalStep, frame.maxInterval);
    }
    if (frame.intervals.empty()) {
        return kFallbackInterval;
    }
    uint32_t best = frame.intervals.front();
    for (uint32_t interval : frame.intervals) {
        // The signed 64-bit difference keeps the subtraction from wrapping, and ties keep the
        // earlier entry. With 333333 and 666666 listed, 500000 is 166667 from the first and 166666
        // from the second, so 666666 wins.
        const auto distance = [requested](uint32_t v) { return std::llabs(int64_t{v} - int64_t{requested}); };
        if (distance(interval) < distance(best)) {
            best = interval;
        }
    }
    return best;
}

// Returns the fastest and slowest intervals. A continuous range asks NearestInterval for 1 and for
// the largest value so that clamping and steps apply. An empty discrete list reports 333333 for
// both.
std::pair<uint32_t, uint32_t> IntervalBounds(const FrameDescription& frame) {
    if (frame.continuous || frame.intervals.empty()) {
        return {NearestInterval(frame, 1), NearestInterval(frame, 0xFFFFFFFFu)};
    }
    const auto [lo, hi] = std::minmax_element(frame.intervals.begin(), frame.intervals.end());
    return {*lo, *hi};
}

std::vector<FrameSize> StillSizes(const FormatDescription& format) {
    if (!format.stillFrames.empty()) {
        return format.stillFrames;
    }
    // Without a still image frame descriptor a still is one of the video frames.
    std::vector<FrameSize> sizes;
    for (const FrameDescription& frame : format.frames) {
        sizes.push_back({frame.width, frame.height});
    }
    return sizes;
}

}  // namespace

// UVC 1.5 and later use 48 bytes and 1.1 uses 34, so bcdUVC 0x0100 gives 26.
size_t VideoProbeLength(uint16_t bcdUVC) {
    if (bcdUVC >= 0x0150) {
        return 48;
    }
    return bcdUVC >= 0x0110 ? 34 : 26;
}

// The fields written total 34 bytes. The resize cuts a UVC 1.0 probe to 26 bytes, dropping
// everything from dwClockFrequency on, or zero-pads a 1.5 probe to 48.
std::vector<uint8_t> EncodeVideoProbe(const VideoProbe& probe, size_t length) {
    std::vector<uint8_t> out;
    PutLe16(out, probe.bmHint);
    out.push_back(probe.bFormatIndex);
    out.push_back(probe.bFrameIndex);
    PutLe32(out, probe.dwFrameInterval);
    PutLe16(out, probe.wKeyFrameRate);
    PutLe16(out, probe.wPFrameRate);
    PutLe16(out, probe.wCompQuality);
    PutLe16(out, probe.wCompWindowSize);
    PutLe16(out, probe.wDelay);
    PutLe32(out, probe.dwMaxVideoFrameSize);
    PutLe32(out, probe.dwMaxPayloadTransferSize);
    PutLe32(out, probe.dwClockFrequency);
    out.push_back(probe.bmFramingInfo);
    out.push_back(probe.bPreferedVersion);
    out.push_back(probe.bMinVersion);
    out.push_back(probe.bMaxVersion);
    out.resize(length, 0);
    return out;
}

VideoProbe DecodeVideoProbe(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> b = bytes;
    // Padding to 34 lets a short data stage, such as a 26-byte probe, read its later fields as 0;
    // any bytes past 34 are ignored.
    b.resize(std::max<size_t>(b.size(), 34), 0);
    VideoProbe probe;
    probe.bmHint = static_cast<uint16_t>(LoadLe(&b[0], 2));
    probe.bFormatIndex = b[2];
    probe.bFrameIndex = b[3];
    probe.dwFrameInterval = LoadLe(&b[4], 4);
    probe.wKeyFrameRate = static_cast<uint16_t>(LoadLe(&b[8], 2));
    probe.wPFrameRate = static_cast<uint16_t>(LoadLe(&b[10], 2));
    probe.wCompQuality = static_cast<uint16_t>(LoadLe(&b[12], 2));
    probe.wCompWindowSize = static_cast<uint16_t>(LoadLe(&b[14], 2));
    probe.wDelay = static_cast<uint16_t>(LoadLe(&b[16], 2));
    probe.dwMaxVideoFrameSize = LoadLe(&b[18], 4);
    probe.dwMaxPayloadTransferSize = LoadLe(&b[22], 4);
    probe.dwClockFrequency = LoadLe(&b[26], 4);
    probe.bmFramingInfo = b[30];
    probe.bPreferedVersion = b[31];
    probe.bMinVersion = b[32];
    probe.bMaxVersion = b[33];
    return probe;
}

std::vector<uint8_t> EncodeStillProbe(const StillProbe& probe) {
    std::vector<uint8_t> out = {probe.bFormatIndex, probe.bFrameIndex, probe.bCompressionIndex};
    PutLe32(out, probe.dwMaxVideoFrameSize);
    PutLe32(out, probe.dwMaxPayloadTransferSize);
    return out;
}

StillProbe DecodeStillProbe(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> b = bytes;
    b.resize(std::max(b.size(), kStillProbeLength), 0);
    return {b[0], b[1], b[2], LoadLe(&b[3], 4), LoadLe(&b[7], 4)};
}

uint32_t MaxVideoFrameSize(FormatKind kind, uint16_t width, uint16_t height) {
    (void)kind;
    // The kind is ignored and every frame is budgeted at 2 bytes a pixel, so 640x480 gives 614400.
    return uint32_t{width} * height * 2;
}

uint32_t RequiredPayloadSize(const Profile& profile, FormatKind kind, uint16_t width, uint16_t height,
                             uint32_t interval) {
    if (interval == 0) {
        interval = kFallbackInterval;
    }
    // A compressed frame is budgeted at 4 bits a pixel; the test pattern's JPEGs stay well below.
    const uint64_t frameBytes = kind == FormatKind::kMjpeg ? uint64_t{width} * height / 2
                                                           : uint64_t{MaxVideoFrameSize(kind, width, height)};
    // Bulk ignores frameBytes and the alternate settings, budgeting the full 2-bytes-a-pixel frame
    // even for MJPEG.
    if (profile.bulkStreaming) {
        // One payload transfer a frame: the header and the largest frame.
        return MaxVideoFrameSize(kind, width, height) + uvc::kPayloadHeaderLength;
    }
    const uint64_t slot = profile.highSpeed ? 1250 : 10000;  // 100-ns units per (micro)frame
    // This is the frame's share of each 125 µs microframe or 1 ms frame, rounded up, plus one
    // header. For high-speed 640x480 YUY2 at 333333 it is ceil(614400 × 1250 / 333333) = 2305 plus
    // the header.
    const uint64_t perSlot = (frameBytes * slot + interval - 1) / interval + uvc::kPayloadHeaderLength;
    uint32_t largest = 0;
    for (uint16_t size : profile.altPacketSizes) {
        largest = std::max(largest, PacketBytes(size));
    }
    // Capped at the largest packet any alternate setting carries; with none listed, the uncapped
    // figure stands.
    return static_cast<uint32_t>(largest != 0 ? std::min<uint64_t>(perSlot, largest) : perSlot);
}

VideoProbe NegotiateVideo(const Profile& profile, const VideoProbe& request) {
    // Copying keeps the fields not set below, such as bmHint, the compression fields and the
    // version bytes, exactly as the host sent them.
    VideoProbe out = request;
    out.bFormatIndex = ResolveFormat(profile, request.bFormatIndex);
    out.wDelay = 0;
    out.dwClockFrequency = profile.clockFrequency;
    out.bmFramingInfo = 0x03;  // FID and EOF are always sent
    // With no streamable format, the frame index and sizes become 0 while the requested interval
    // is echoed, and callers read format 0 as not ready.
    if (out.bFormatIndex == 0) {
        out.bFrameIndex = 0;
        out.dwMaxVideoFrameSize = 0;
        out.dwMaxPayloadTransferSize = 0;
        return out;
    }
    const FormatDescription& format = profile.formats[out.bFormatIndex - 1];
    out.bFrameIndex = ResolveFrame(format, request.bFrameIndex);
    // This frame index is in range because a resolved format has at least one frame.
    const FrameDescription& frame = format.frames[out.bFrameIndex - 1];
    out.dwFrameInterval = NearestInterval(frame, request.dwFrameInterval);
    out.dwMaxVideoFrameSize = MaxVideoFrameSize(format.kind, frame.width, frame.height);
    out.dwMaxPayloadTransferSize =
        profile.behaviour.fixedMaxPayloadTransferSize != 0
            ? profile.behaviour.fixedMaxPayloadTransferSize
            : RequiredPayloadSize(profile, format.kind, frame.width, frame.height, out.dwFrameInterval);
    return out;
}

StillProbe NegotiateStill(const Profile& profile, const StillProbe& request, uint32_t videoPayload) {
    StillProbe out = request;
    out.bFormatIndex = ResolveFormat(profile, request.bFormatIndex);
    if (out.bFormatIndex == 0) {
        // With no streamable format, every field is zero, bCompressionIndex included.
        return {};
    }
    const FormatDescription& format = profile.formats[out.bFormatIndex - 1];
    const std::vector<FrameSize> sizes = StillSizes(format);
    // A bad still frame index falls back to 1, not to the format's default video frame.
    out.bFrameIndex =
        request.bFrameIndex >= 1 && request.bFrameIndex <= sizes.size() ? request.bFrameIndex : 1;
    const FrameSize size = sizes[out.bFrameIndex - 1];
    out.dwMaxVideoFrameSize = MaxVideoFrameSize(format.kind, size.width, size.height);
    // The still travels in the video pipe at the bandwidth the video already has.
    out.dwMaxPayloadTransferSize =
        profile.behaviour.fixedMaxPayloadTransferSize != 0 ? profile.behaviour.fixedMaxPayloadTransferSize
        : videoPayload != 0
            ? videoPayload
            : RequiredPayloadSize(profile, format.kind, size.width, size.height, kFallbackInterval);
    return out;
}

StreamingControls::StreamingControls(const Profile& profile)
    : profile_(profile), probeLength_(VideoProbeLength(profile.bcdUVC)), probe_(NegotiateVideo(profile, {})) {
    stillProbe_ = NegotiateStill(profile, {probe_.bFormatIndex, 1, 0, 0, 0}, probe_.dwMaxPayloadTransferSize);
}

bool StreamingControls::StillSupported() const {
    // Method 2 or above offers still probe and commit, and method 1 offers them only when the
    // profile's behaviour opts in.
    return profile_.stillCaptureMethod >= 2 ||
           (profile_.stillCaptureMethod == 1 && profile_.behaviour.stillProbeWithMethod1);
}

uint32_t StreamingControls::VideoPayload() const {
    return commit_ ? commit_->dwMaxPayloadTransferSize : probe_.dwMaxPayloadTransferSize;
}

ControlOutcome StreamingControls::Handle(uint8_t bRequest, uint8_t selector, uint16_t wLength,
                                         const std::vector<uint8_t>& data) {
    const bool strict = profile_.behaviour.strictLength;
    // Unhandled selectors and unsupported still selectors stall as invalid controls. The error
    // code answers only GET_CUR and GET_INFO, where info 0x01 marks it get-only.
    switch (selector) {
        case uvc::kVsProbe:
        case uvc::kVsCommit:
            return Probe(bRequest, wLength, data, selector == uvc::kVsCommit);
        case uvc::kVsStillProbe:
        case uvc::kVsStillCommit:
            if (!StillSupported()) {
                break;
            }
            return Still(bRequest, wLength, data, selector == uvc::kVsStillCommit);
        case uvc::kVsStillTrigger:
            if (profile_.stillCaptureMethod < 2) {
                break;
            }
            return Trigger(bRequest, wLength, data);
        case uvc::kVsStreamErrorCode:
            if (bRequest == uvc::kGetCur) {
                return AnswerGet({streamError_}, wLength, strict);
            }
            if (bRequest == uvc::kGetInfo) {
                return AnswerGet({0x01}, wLength, strict);
            }
            return ControlOutcome::Stall(uvc::kErrInvalidRequest);
        default:
            break;
    }
    return ControlOutcome::Stall(uvc::kErrInvalidControl);
}

ControlOutcome StreamingControls::Probe(uint8_t bRequest, uint16_t wLength, const std::vector<uint8_t>& data,
                                        bool commit) {
    const bool strict = profile_.behaviour.strictLength;
    switch (bRequest) {
        case uvc::kSetCur: {
            std::vector<uint8_t> bytes;
            // A data stage that TakeSetData rejects stalls and leaves probe and commit as they
            // were.
            if (!TakeSetData(data, wLength, probeLength_, strict, bytes)) {
                return ControlOutcome::Stall(uvc::kErrUnknown);
            }
            const VideoProbe negotiated = NegotiateVideo(profile_, DecodeVideoProbe(bytes));
            // Probe and commit are stored apart, so neither SET_CUR changes the other's state.
            if (commit) {
                commit_ = negotiated;
            } else {
                probe_ = negotiated;
            }
            return ControlOutcome::Done();
        }
        case uvc::kGetCur:
            return AnswerGet(EncodeVideoProbe(commit ? commit_.value_or(probe_) : probe_, probeLength_),
                             wLength, strict);
        case uvc::kGetLen:
            return AnswerGet(EncodeValue(static_cast<int32_t>(probeLength_), 2), wLength, strict);
        case uvc::kGetInfo:
            return AnswerGet({0x03}, wLength, strict);
        default:
            break;
    }
    // Commit answers only SET_CUR, GET_CUR, GET_LEN and GET_INFO, and before any commit its
    // GET_CUR reports the probe.
    if (commit) {
        return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
    VideoProbe answer;
    if (bRequest == uvc::kGetDef) {
        answer = NegotiateVideo(profile_, {});
    } else if (bRequest == uvc::kGetMin || bRequest == uvc::kGetMax) {
        // The current format and frame at their fastest or slowest interval.
        if (probe_.bFormatIndex == 0) {
            return ControlOutcome::Stall(uvc::kErrNotReady);
        }
        // probe_ always comes from NegotiateVideo, so with a nonzero format its frame index is
        // valid.
        const FrameDescription& frame =
            profile_.formats[probe_.bFormatIndex - 1].frames[probe_.bFrameIndex - 1];
        const auto [fastest, slowest] = IntervalBounds(frame);
        answer = probe_;
        // The answer differs from the probe only in its interval, which is renegotiated so that
        // the sizes match it.
        answer.dwFrameInterval = bRequest == uvc::kGetMin ? fastest : slowest;
        answer = NegotiateVideo(profile_, answer);
    } else if (bRequest != uvc::kGetRes) {
        return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
    // GET_RES answers with an all-zero probe, since answer keeps its defaults on that path.
    if (bRequest != uvc::kGetRes && answer.bFormatIndex == 0) {
        return ControlOutcome::Stall(uvc::kErrNotReady);
    }
    return AnswerGet(EncodeVideoProbe(answer, probeLength_), wLength, strict);
}

ControlOutcome StreamingControls::Still(uint8_t bRequest, uint16_t wLength, const std::vector<uint8_t>& data,
                                        bool commit) {
    const bool strict = profile_.behaviour.strictLength;
    switch (bRequest) {
        case uvc::kSetCur: {
            std::vector<uint8_t> bytes;
            if (!TakeSetData(data, wLength, kStillProbeLength, strict, bytes)) {
                return ControlOutcome::Stall(uvc::kErrUnknown);
            }
            const StillProbe negotiated = NegotiateStill(profile_, DecodeStillProbe(bytes), VideoPayload());
            if (commit) {
                stillCommit_ = negotiated;
            } else {
                stillProbe_ = negotiated;
            }
            return ControlOutcome::Done();
        }
        case uvc::kGetCur:
            return AnswerGet(EncodeStillProbe(commit ? stillCommit_.value_or(stillProbe_) : stillProbe_),
                             wLength, strict);
        case uvc::kGetLen:
            return AnswerGet(EncodeValue(static_cast<int32_t>(kStillProbeLength), 2), wLength, strict);
        case uvc::kGetInfo:
            return AnswerGet({0x03}, wLength, strict);
        case uvc::kGetMin:
        case uvc::kGetMax:
        case uvc::kGetDef:
            // The still probe's GET_MIN and GET_DEF ask for still size 1, and GET_MAX asks for the
            // format's last size. The still commit answers none of these.
            if (!commit) {
                StillProbe request = {stillProbe_.bFormatIndex, 1, 0, 0, 0};
                if (bRequest == uvc::kGetMax && stillProbe_.bFormatIndex != 0) {
                    const auto& format = profile_.formats[stillProbe_.bFormatIndex - 1];
                    request.bFrameIndex = static_cast<uint8_t>(StillSizes(format).size());
                }
                return AnswerGet(EncodeStillProbe(NegotiateStill(profile_, request, VideoPayload())), wLength,
                                 strict);
            }
            break;
        default:
            break;
    }
    return ControlOutcome::Stall(uvc::kErrInvalidRequest);
}

ControlOutcome StreamingControls::Trigger(uint8_t bRequest, uint16_t wLength,
                                          const std::vector<uint8_t>& data) {
    const bool strict = profile_.behaviour.strictLength;
    if (bRequest == uvc::kGetCur) {
        return AnswerGet({trigger_}, wLength, strict);
    }
    if (bRequest == uvc::kGetInfo) {
        return AnswerGet({0x03}, wLength, strict);
    }
    if (bRequest != uvc::kSetCur) {
        return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
    std::vector<uint8_t> bytes;
    if (!TakeSetData(data, wLength, 1, strict, bytes)) {
        return ControlOutcome::Stall(uvc::kErrUnknown);
    }
    // 0 normal, 1 send a still, 2 send it on a bulk pipe (method 3 only, this camera has none), 3 abort.
    switch (bytes[0]) {
        // Normal and abort both clear a pending still, while 2 stalls as out of range along with
        // every value above 3.
        case 0:
        case 3:
            trigger_ = 0;
            return ControlOutcome::Done();
        case 1:
            trigger_ = 1;
            return ControlOutcome::Done();
        default:
            return ControlOutcome::Stall(uvc::kErrOutOfRange);
    }
}

FrameGeometry StreamingControls::VideoGeometry() const {
    // Before any commit the probe decides, and format 0 gives a default FrameGeometry.
    const VideoProbe& video = commit_ ? *commit_ : probe_;
    if (video.bFormatIndex == 0) {
        return {};
    }
    const FormatDescription& format = profile_.formats[video.bFormatIndex - 1];
    const FrameDescription& frame = format.frames[video.bFrameIndex - 1];
    return {format.kind, frame.width, frame.height, video.dwFrameInterval, video.dwMaxVideoFrameSize};
}

FrameGeometry StreamingControls::StillGeometry() const {
    StillProbe still = stillCommit_.value_or(StillProbe{});
    // Without a still commit, stillProbe_ is ignored and the first still of the current video
    // format is negotiated afresh. The interval always comes from the video.
    if (!stillCommit_) {
        const VideoProbe& video = commit_ ? *commit_ : probe_;
        still = NegotiateStill(profile_, {video.bFormatIndex, 1, 0, 0, 0}, VideoPayload());
    }
    if (still.bFormatIndex == 0) {
        return {};
    }
    const FormatDescription& format = profile_.formats[still.bFormatIndex - 1];
    const FrameSize size = StillSizes(format)[still.bFrameIndex - 1];
    return {format.kind, size.width, size.height, VideoGeometry().interval, still.dwMaxVideoFrameSize};
}

bool StreamingControls::TakeStillTrigger() {
    // Only value 1 counts and taking it clears it, so each SET_CUR of 1 yields at most one true.
    if (trigger_ != 1) {
        return false;
    }
    trigger_ = 0;
    return true;
}

}  // namespace virtualcam
