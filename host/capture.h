// The capture API: a pin of the camera opened with a chosen format, size and frame rate, run, and read
// frame by frame with the fields of each frame's stream header, as a capture application does.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <ksmedia.h>

#include "host/camera_host.h"

namespace host {

enum class PixelFormat { kMjpg, kYuy2, kRgb24 };

// "MJPG", "YUY2", "RGB24" (any case); false for anything else.
bool ParsePixelFormat(const std::string& name, PixelFormat* format);
const char* PixelFormatName(PixelFormat format);

struct CaptureRequest {
    ULONG pin = 0;  // 0 capture, 1 still
    PixelFormat format = PixelFormat::kYuy2;
    int width = 640;
    int height = 480;
    int fps = 30;
    int readsQueued = 4;  // reads kept waiting in the driver
};

struct CapturedFrame {
    std::vector<uint8_t> data;
    LONGLONG presentationTime = 0;  // 100-ns units of the master clock
    LONGLONG duration = 0;
    LONGLONG pictureNumber = 0;
    LONGLONG dropCount = 0;
    ULONG optionsFlags = 0;
};

class CaptureSession {
public:
    // Finds the pin's range with the format and size, asks the driver for the format (data
    // intersection), opens the pin with the frame rate and gives it the host's master clock. Null with
    // *error set when any step fails.
    static std::unique_ptr<CaptureSession> Open(CameraHost& host, const CaptureRequest& request,
                                                std::string* error);
    ~CaptureSession();  // stops and closes the pin
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    bool Run(std::string* error);  // pause, run, and queue the reads
    // The next frame, in the order the driver completes them; false with *error on a failed read or
    // when none came within `limit`.
    bool Next(CapturedFrame* frame, std::chrono::milliseconds limit, std::string* error);
    bool Stop(std::string* error);
    // True when the next frame has come within `limit`.
    bool Ready(std::chrono::milliseconds limit);

    const KS_DATAFORMAT_VIDEOINFOHEADER& format() const { return format_; }
    ULONG imageSize() const { return format_.VideoInfoHeader.bmiHeader.biSizeImage; }
    kssim::Stream& stream() { return *stream_; }

private:
    CaptureSession() = default;
    bool SetState(KSSTATE state, std::string* error);
    void QueueRead();

    CameraHost* host_ = nullptr;
    KS_DATAFORMAT_VIDEOINFOHEADER format_{};
    std::unique_ptr<kssim::MasterClock> clock_;
    std::unique_ptr<kssim::Stream> stream_;
    std::deque<std::unique_ptr<kssim::Request>> reads_;
    int readsQueued_ = 4;
    bool running_ = false;
};

}  // namespace host
