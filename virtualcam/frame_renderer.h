// One frame from the scene to the wire format: the frame source draws, the image processor applies the
// picture settings, then YUY2 packing or JPEG encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "virtualcam/mjpeg_encoder.h"
#include "virtualcam/mjpeg_tiles.h"
#include "virtualcam/picture.h"
#include "virtualcam/profile.h"
#include "virtualcam/test_pattern.h"

namespace virtualcam {

class FrameRenderer {
public:
    FrameRenderer(uint8_t jpegQuality, bool omitHuffman);

    void SetSource(std::shared_ptr<FrameSource> source);  // nullptr: the built-in test pattern
    // MJPEG frames are built from the tiles of earlier frames where the source names them (on by default;
    // off encodes every frame whole, the same bytes).
    void SetTileReuse(bool reuse) { tileReuse_ = reuse; }
    uint64_t TilesReused() const { return tiles_.reused(); }

    // Renders a `kind` frame of width x height seen at `time100ns`. An MJPEG frame never exceeds
    // `maxBytes` (the quality drops until it fits). False for a format the camera cannot produce.
    bool Render(FormatKind kind, int width, int height, uint64_t time100ns, const PictureSettings& settings,
                uint32_t maxBytes, std::vector<uint8_t>& out);

private:
    const uint8_t jpegQuality_;
    const bool omitHuffman_;
    std::shared_ptr<FrameSource> source_;
    YuvPlanes planes_;
    MjpegEncoder encoder_;
    MjpegTileEncoder tiles_;
    bool tileReuse_ = true;
    std::vector<uint64_t> keys_;
};

}  // namespace virtualcam
