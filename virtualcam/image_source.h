// A frame source that shows a picture (for example one read from a file by the host) instead of the
// moving test pattern, scaled to whatever size is streamed.
#pragma once

#include <cstdint>
#include <vector>

#include "virtualcam/picture.h"
#include "virtualcam/test_pattern.h"

namespace virtualcam {

class ImageSource : public FrameSource {
public:
    // `bgr` is top-down, 3 bytes a pixel in B, G, R order, rows without gaps.
    ImageSource(const std::vector<uint8_t>& bgr, int width, int height);

    void Render(uint64_t time100ns, YuvPlanes& planes) override;
    bool TileKeys(uint64_t time100ns, int width, int height, std::vector<uint64_t>& keys) override;

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> y_, cb_, cr_;  // full resolution, full range
};

}  // namespace virtualcam
