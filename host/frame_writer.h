// Where captured frames go, chosen by the output name: .avi and .mkv through libavformat (MJPEG or raw
// video at the capture's frame rate), .mjpeg (JPEG frames back to back), .yuv (raw frames back to
// back), or a name with a printf pattern such as frame%03d.jpg or frame%03d.bmp for one file a frame.
#pragma once

#include <memory>
#include <string>

#include "host/capture.h"

namespace host {

class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    virtual bool Write(const CapturedFrame& frame, std::string* error) = 0;
    // Closes the output; the file is complete only after this.
    virtual bool Finish(std::string* error) = 0;
};

struct FrameShape {
    PixelFormat format = PixelFormat::kYuy2;
    int width = 0;
    int height = 0;
    int fps = 30;
};

// Null with *error set for a name of no known kind or a kind that cannot hold the format.
std::unique_ptr<FrameWriter> MakeFrameWriter(const std::string& path, const FrameShape& shape,
                                             std::string* error);

}  // namespace host
