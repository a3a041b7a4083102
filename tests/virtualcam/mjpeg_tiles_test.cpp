// MJPEG frames built from the tiles of earlier frames are byte for byte the frames encoded whole: over a
// moving scene (every phase of the sky's drift, the ball in the sky and on the grass), with the Huffman
// tables left out, and when a frame must drop its quality to fit.
#include <gtest/gtest.h>

#include <memory>

#include "virtualcam/frame_renderer.h"
#include "virtualcam/image_source.h"

namespace {

using virtualcam::FormatKind;
using virtualcam::FrameRenderer;

struct Case {
    const char* name;
    int width, height, frames;
    bool omitHuffman;
    bool picture;       // a still picture instead of the moving scene
    uint32_t maxBytes;  // 0: none
};

TEST(MjpegTiles, FramesBuiltFromTilesAreTheFramesEncodedWhole) {
    const Case cases[] = {
        {"scene 640x480", 640, 480, 40, false, false, 0},
        {"scene 1280x720 without tables", 1280, 720, 6, true, false, 0},
        {"picture 320x240", 320, 240, 3, false, true, 0},
        {"scene 320x240 over the size limit", 320, 240, 3, false, false, 9000},
    };
    const std::vector<uint8_t> bgr = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRenderer tiled(85, c.omitHuffman), whole(85, c.omitHuffman);
        whole.SetTileReuse(false);
        if (c.picture) {
            const auto source = std::make_shared<virtualcam::ImageSource>(bgr, 2, 2);
            tiled.SetSource(source);
            whole.SetSource(source);
        }
        std::vector<uint8_t> a, b;
        for (int k = 0; k < c.frames; ++k) {
            const uint64_t time = 337777ull * k;  // 29.6 frames a second: the sky's drift by every phase
            ASSERT_TRUE(tiled.Render(FormatKind::kMjpeg, c.width, c.height, time, {}, c.maxBytes, a));
            ASSERT_TRUE(whole.Render(FormatKind::kMjpeg, c.width, c.height, time, {}, c.maxBytes, b));
            ASSERT_EQ(a, b) << "frame " << k;
        }
        if (c.maxBytes == 0) {
            EXPECT_GT(tiled.TilesReused(), 0u);
        }
    }
}

}  // namespace
