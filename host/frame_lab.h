// The frame lab: the driver's own frame pipeline run offline, on a camera context set up as capture
// start leaves it (working buffers for the frame size, the MJPEG decoder with its standard tables) but
// with no camera or stream behind it. `tovacam process`, the pipeline's tests and its benchmark all go
// through it, so what they see is what the driver delivers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct CameraContext;

namespace host {

inline constexpr uint32_t kOutputRgb24 = 0;
inline constexpr uint32_t kOutputYuy2 = 0x32595559;  // 'YUY2'
inline constexpr uint32_t kOutputMjpg = 0x47504A4D;  // 'MJPG'

// The stream's format and the picture settings of one run, in the driver's own units.
struct FrameLabSettings {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t output = kOutputRgb24;
    int32_t rotation = 0;  // quarter turns clockwise
    bool hflip = false;
    bool vflip = false;
    int32_t zoom = 10;  // tenths
    int32_t pan = 0;    // sixteenths of the free margin
    int32_t tilt = 0;
    int32_t faceZoom = 1;
    bool privacy = false;
    bool still = false;  // the frame is for the still stream (which is then open)
    bool snapshot = false;
};

class FrameLab {
public:
    // Null with *error set when the driver refuses the size (its working buffers cannot be had).
    // `fileRoot`, when given, is where the driver's files (the snapshot bitmap) land.
    static std::unique_ptr<FrameLab> Create(const FrameLabSettings& settings, std::string* error,
                                            const std::filesystem::path& fileRoot = {});
    ~FrameLab();
    FrameLab(const FrameLab&) = delete;
    FrameLab& operator=(const FrameLab&) = delete;

    // Runs ProcessRawVideoFrame on `raw` (the class layer's raw buffer: the pipeline may work in it)
    // of which `received` bytes are the frame, into a read buffer of `frameLength` bytes. Returns the
    // bytes the read would deliver: the read buffer cut to the bytes returned (`preset` is the count
    // the class layer starts with); valid until the next call.
    std::span<const uint8_t> Process(std::vector<uint8_t>& raw, uint32_t received, uint32_t frameLength,
                                     uint32_t preset = 0);

    // The read buffer size an application would queue for this format.
    uint32_t FrameLength() const;
    // Where the snapshot bitmap lands under the file root.
    static std::filesystem::path SnapshotPath(const std::filesystem::path& fileRoot);

    CameraContext& context() { return *context_; }

private:
    FrameLab() = default;

    FrameLabSettings settings_;
    std::unique_ptr<CameraContext> context_;
    std::vector<uint8_t> frameBuffer_;
    uint8_t frameContext_[36] = {};
};

}  // namespace host
