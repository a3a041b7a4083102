/*
 * Converts a BGR picture once into full-resolution, full-range Y, Cb and Cr planes. Each frame is
 * then scaled nearest-neighbour into the requested planes, with chroma taken from even columns.
 * Bad dimensions or a short buffer leave the source empty, and it renders black. Because the
 * picture never changes, each tile gets a constant key, which lets the tile encoder reuse it in
 * every later frame.
 */
#include "virtualcam/image_source.h"

#include <algorithm>

#include "virtualcam/mjpeg_tiles.h"

namespace virtualcam {

namespace {

// Adding 32768 rounds the 16.16 sum before the shift-down, and the clamp keeps the result in a
// byte. For white (255, 255, 255): Y = 65536*255/65536 = 255, and Cb = 0 + 128 = 128.
uint8_t Fixed(int r, int g, int b, int kr, int kg, int kb, int offset) {
    return static_cast<uint8_t>(std::clamp((kr * r + kg * g + kb * b + 32768) / 65536 + offset, 0, 255));
}

}  // namespace

ImageSource::ImageSource(const std::vector<uint8_t>& bgr, int width, int height) {
    // Any non-positive dimension yields 0 pixels.
    const size_t pixels = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
    if (pixels == 0 || bgr.size() < pixels * 3) {
        return;  // renders black
    }
    width_ = width;
    height_ = height;
    y_.resize(pixels);
    cb_.resize(pixels);
    cr_.resize(pixels);
    // Full-range (JFIF) BT.601 in 16.16 fixed point.
    for (size_t i = 0; i < pixels; ++i) {
        const int b = bgr[3 * i], g = bgr[3 * i + 1], r = bgr[3 * i + 2];
        y_[i] = Fixed(r, g, b, 19595, 38470, 7471, 0);
        cb_[i] = Fixed(r, g, b, -11059, -21709, 32768, 128);
        cr_[i] = Fixed(r, g, b, 32768, -27439, -5329, 128);
    }
}

void ImageSource::Render(uint64_t, YuvPlanes& planes) {
    // width_ stays 0 when the constructor rejected its input. In that case the frame is black with
    // neutral chroma 128.
    if (width_ == 0) {
        std::fill(planes.y.begin(), planes.y.end(), 0);
        std::fill(planes.u.begin(), planes.u.end(), 128);
        std::fill(planes.v.begin(), planes.v.end(), 128);
        return;
    }
    const int cw = planes.chromaWidth();
    for (int row = 0; row < planes.height; ++row) {
        // The source row is row*height_/planes.height. For example, a 480-row picture streamed at
        // 240 rows samples source row 20 for row 10. The 64-bit product avoids overflow.
        const size_t from = static_cast<size_t>(row * static_cast<int64_t>(height_) / planes.height) * width_;
        for (int x = 0; x < planes.width; ++x) {
            const size_t at = from + static_cast<size_t>(x * static_cast<int64_t>(width_) / planes.width);
            planes.y[static_cast<size_t>(row) * planes.width + x] = y_[at];
            // Chroma planes are half width, so each pair of pixels takes its Cb and Cr from the
            // even column.
            if ((x & 1) == 0) {
                planes.u[static_cast<size_t>(row) * cw + x / 2] = cb_[at];
                planes.v[static_cast<size_t>(row) * cw + x / 2] = cr_[at];
            }
        }
    }
}

// The picture never changes: each tile is its own.
bool ImageSource::TileKeys(uint64_t, int width, int height, std::vector<uint64_t>& keys) {
    // Sizes the tile encoder cannot split get no keys, so the frame is encoded whole.
    if (!MjpegTileEncoder::Fits(width, height)) {
        return false;
    }
    keys.resize(static_cast<size_t>(width / MjpegTileEncoder::kTileWidth) *
                (height / MjpegTileEncoder::kTileHeight));
    for (size_t i = 0; i < keys.size(); ++i) {
        // Tile i gets key i+1, which is the same at every time, so a tile seen in an earlier frame
        // of the same size is reused.
        keys[i] = i + 1;
    }
    return true;
}

}  // namespace virtualcam
