// The video-streaming interface's controls: probe and commit for video and still, the still-image
// trigger and the stream error code, with the negotiation a real camera does on SET_CUR.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "virtualcam/profile.h"
#include "virtualcam/uvc.h"

namespace virtualcam {

// VS_PROBE_CONTROL / VS_COMMIT_CONTROL. 26 bytes on the wire for UVC 1.0, 34 for 1.1, 48 for 1.5
// (the 1.5 fields are sent as zeros).
struct VideoProbe {
    uint16_t bmHint = 0;
    uint8_t bFormatIndex = 0;
    uint8_t bFrameIndex = 0;
    uint32_t dwFrameInterval = 0;
    uint16_t wKeyFrameRate = 0;
    uint16_t wPFrameRate = 0;
    uint16_t wCompQuality = 0;
    uint16_t wCompWindowSize = 0;
    uint16_t wDelay = 0;
    uint32_t dwMaxVideoFrameSize = 0;
    uint32_t dwMaxPayloadTransferSize = 0;
    uint32_t dwClockFrequency = 0;
    uint8_t bmFramingInfo = 0;
    uint8_t bPreferedVersion = 0;
    uint8_t bMinVersion = 0;
    uint8_t bMaxVersion = 0;
};

// VS_STILL_PROBE_CONTROL / VS_STILL_COMMIT_CONTROL, 11 bytes.
struct StillProbe {
    uint8_t bFormatIndex = 0;
    uint8_t bFrameIndex = 0;
    uint8_t bCompressionIndex = 0;
    uint32_t dwMaxVideoFrameSize = 0;
    uint32_t dwMaxPayloadTransferSize = 0;
};

constexpr size_t kStillProbeLength = 11;

size_t VideoProbeLength(uint16_t bcdUVC);
std::vector<uint8_t> EncodeVideoProbe(const VideoProbe& probe, size_t length);
VideoProbe DecodeVideoProbe(const std::vector<uint8_t>& bytes);  // missing trailing fields read as 0
std::vector<uint8_t> EncodeStillProbe(const StillProbe& probe);
StillProbe DecodeStillProbe(const std::vector<uint8_t>& bytes);

// What is streamed: a format, a size and (for video) the frame interval in 100-ns units.
struct FrameGeometry {
    FormatKind kind = FormatKind::kUncompressed;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t interval = 333333;
    uint32_t maxFrameSize = 0;
};

// The largest frame the camera sends for a format and size: YUY2 is exactly w*h*2; MJPEG stays within
// the same bound.
uint32_t MaxVideoFrameSize(FormatKind kind, uint16_t width, uint16_t height);

// Bytes per (micro)frame needed to carry one frame per interval, header included, capped to the
// largest alternate setting (the camera then streams slower than asked rather than not at all).
uint32_t RequiredPayloadSize(const Profile& profile, FormatKind kind, uint16_t width, uint16_t height,
                             uint32_t interval);

// Fixes up a requested probe the way the camera accepts it: a bad format index falls back to the first
// streamable format, a bad frame index to the format's default frame, the interval to the nearest one
// the frame offers; the sizes are filled in.
VideoProbe NegotiateVideo(const Profile& profile, const VideoProbe& request);
StillProbe NegotiateStill(const Profile& profile, const StillProbe& request, uint32_t videoPayload);

class StreamingControls {
public:
    explicit StreamingControls(const Profile& profile);

    ControlOutcome Handle(uint8_t bRequest, uint8_t selector, uint16_t wLength,
                          const std::vector<uint8_t>& data);

    const VideoProbe& probe() const { return probe_; }
    const std::optional<VideoProbe>& commit() const { return commit_; }
    const std::optional<StillProbe>& stillCommit() const { return stillCommit_; }

    // What the stream sends: the committed video (or the current probe before any commit), and the
    // committed still (or the first still of the video's format).
    FrameGeometry VideoGeometry() const;
    FrameGeometry StillGeometry() const;

    // True once after a still-image trigger (value 1); the trigger reads 0 again from then on.
    bool TakeStillTrigger();

private:
    ControlOutcome Probe(uint8_t bRequest, uint16_t wLength, const std::vector<uint8_t>& data, bool commit);
    ControlOutcome Still(uint8_t bRequest, uint16_t wLength, const std::vector<uint8_t>& data, bool commit);
    ControlOutcome Trigger(uint8_t bRequest, uint16_t wLength, const std::vector<uint8_t>& data);
    bool StillSupported() const;
    uint32_t VideoPayload() const;

    const Profile& profile_;
    const size_t probeLength_;
    VideoProbe probe_;
    std::optional<VideoProbe> commit_;
    StillProbe stillProbe_;
    std::optional<StillProbe> stillCommit_;
    uint8_t trigger_ = 0;
    uint8_t streamError_ = 0;
};

}  // namespace virtualcam
