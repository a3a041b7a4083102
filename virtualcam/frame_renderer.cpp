/*
 * Produces one wire frame: the current source draws into YUV planes, the picture settings are
 * applied, and the planes are packed as YUY2 or encoded as JPEG. For MJPEG at neutral settings,
 * the tile encoder may rebuild the frame from earlier encoded tiles, drawing only the tiles it
 * lacks. When a frame exceeds maxBytes, the whole picture is re-encoded at falling quality.
 */
#include "virtualcam/frame_renderer.h"

namespace virtualcam {

FrameRenderer::FrameRenderer(uint8_t jpegQuality, bool omitHuffman)
    : jpegQuality_(jpegQuality), omitHuffman_(omitHuffman), source_(std::make_shared<TestPattern>()) {}

void FrameRenderer::SetSource(std::shared_ptr<FrameSource> source) {
    // A null source falls back to the built-in test pattern, so source_ is never null.
    source_ = source != nullptr ? std::move(source) : std::make_shared<TestPattern>();
    tiles_.Clear();  // its keys name other pictures
}

bool FrameRenderer::Render(FormatKind kind, int width, int height, uint64_t time100ns,
                           const PictureSettings& settings, uint32_t maxBytes, std::vector<uint8_t>& out) {
    // Frame-based formats are not produced, and empty sizes are refused.
    if (width <= 0 || height <= 0 || kind == FormatKind::kFrameBased) {
        return false;
    }
    planes_.Resize(width, height);
    // The picture processor leaves the picture untouched only at neutral settings; otherwise the tiles
    // would not be the pictures their keys name.
    const bool tiled = kind == FormatKind::kMjpeg && tileReuse_ && IsNeutral(settings) &&
                       source_->TileKeys(time100ns, width, height, keys_) &&
                       tiles_.Plan(width, height, jpegQuality_, keys_);
    // The whole picture is drawn when tiles are not used or when the tile plan needs every tile.
    bool drawn = !tiled || tiles_.whole();  // the whole picture
    if (drawn) {
        source_->Render(time100ns, planes_);
        AdjustPicture(planes_, settings, time100ns);
    } else {
        source_->RenderTiles(time100ns, planes_, tiles_.missing());
    }
    if (kind == FormatKind::kUncompressed) {
        // YUY2 uses 4 bytes per pair of pixels. For example, 640x480 gives 320*4*480 = 614400
        // bytes. With an odd width, the last column is dropped.
        out.resize(static_cast<size_t>(width / 2) * 4 * height);
        PackYuy2(planes_, out.data());
        return true;
    }
    int quality = jpegQuality_;
    if (tiled && tiles_.Encode(encoder_, planes_, keys_, out)) {
        if (omitHuffman_ && !StripHuffmanTables(out)) {
            return false;
        }
        if (maxBytes == 0 || out.size() <= maxBytes) {
            return true;
        }
        // If the tiled frame is too large, the whole-frame encode below starts 15 below the
        // configured quality.
        quality -= 15;
    }
    // Only the missing tiles were drawn, so the full picture is drawn before a whole-frame encode.
    // AdjustPicture is not needed because the settings are neutral on this path.
    if (!drawn) {
        source_->Render(time100ns, planes_);  // settings are neutral here
    }
    // Quality steps down by 15. For example, 80 tries 80, 65, 50, 35, 20 and 5, and returns false
    // if even 5 is too large.
    for (; quality > 0; quality -= 15) {
        if (!encoder_.Encode(planes_, quality, omitHuffman_, out)) {
            return false;
        }
        if (maxBytes == 0 || out.size() <= maxBytes) {
            return true;
        }
    }
    return false;
}

}  // namespace virtualcam
