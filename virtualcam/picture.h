// Pictures inside the camera and what its image processor does to them: the planes a frame source draws
// (full-range YCbCr 4:2:2, as JPEG wants them), the processing-unit and camera-terminal settings turned
// into picture changes, and packing into studio-range YUY2.
#pragma once

#include <cstdint>
#include <vector>

namespace virtualcam {

struct YuvPlanes {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y;  // width x height
    std::vector<uint8_t> u;  // chromaWidth() x height (Cb)
    std::vector<uint8_t> v;  // chromaWidth() x height (Cr)

    int chromaWidth() const { return (width + 1) / 2; }
    void Resize(int newWidth, int newHeight);
};

// What the image processor applies. Neutral values leave the picture untouched; the camera derives them
// from its controls relative to each control's default.
struct PictureSettings {
    int brightness = 0;      // added to luma (full-range levels)
    int contrastQ10 = 1024;  // luma contrast around mid-grey, 1024 = unchanged
    int gammaQ10 = 1024;     // luma exponent, 1024 = linear; below brightens mid-tones
    int exposureQ10 = 1024;  // exposure and gain: luma scale, 1024 = unchanged
    int backlight = 0;       // 0..1024: lifts the shadows
    int saturationQ10 = 1024;
    int hueDegrees = 0;
    int redQ10 = 1024;  // white balance: channel gains, 1024 = unity
    int greenQ10 = 1024;
    int blueQ10 = 1024;
    int sharpness = 0;     // -256..256: negative softens, positive sharpens
    int blurRadius = 0;    // defocus, in pixels
    bool flicker = false;  // mains flicker bands roll through the picture
    bool black = false;    // privacy shutter closed
};

bool IsNeutral(const PictureSettings& settings);

// Applies the settings in place; `time100ns` moves the flicker bands.
void AdjustPicture(YuvPlanes& planes, const PictureSettings& settings, uint64_t time100ns);

// Packs into YUY2 (Y0 U Y1 V), converting to studio range (Y 16..235, C 16..240); `out` holds
// width * height * 2 bytes; the width must be even.
void PackYuy2(const YuvPlanes& planes, uint8_t* out);

}  // namespace virtualcam
