/*
 * Turns the settings of the processing unit and camera terminal into in-place edits of full-range
 * YCbCr 4:2:2 planes, then packs those planes into studio-range YUY2. AdjustPicture is the only
 * entry point for adjustments: it blurs, sharpens, applies one colour matrix and then a luma
 * lookup table, in that order, and skips each stage whose settings are neutral. The colour and
 * luma stages work in fixed point, Q12 for the matrix and Q10 for the settings, so every pixel
 * costs only integer arithmetic. PackYuy2 is run afterwards and reads the planes without changing
 * them.
 */
#include "virtualcam/picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace virtualcam {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Saturates instead of wrapping, so -5 gives 0 and 300 gives 255.
uint8_t Clamp8(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

using Matrix = std::array<std::array<double, 3>, 3>;

// Returns a·b, so applying the product to a column vector applies b first.
Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
        }
    }
    return out;
}

// Full-range (JFIF) YCbCr with centred chroma: RGB gains for white balance, then hue rotation and
// saturation on the chroma, as one matrix in Q12.
std::array<int, 9> ColourMatrix(const PictureSettings& s) {
    // Maps (Y, Cb-128, Cr-128) to RGB, and toYcc maps it back; with unity gains, no hue and
    // saturation 1024, the product comes out as the identity.
    const Matrix toRgb = {{{1, 0, 1.402}, {1, -0.344136, -0.714136}, {1, 1.772, 0}}};
    const Matrix toYcc = {{{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}}};
    const Matrix gains = {
        {{s.redQ10 / 1024.0, 0, 0}, {0, s.greenQ10 / 1024.0, 0}, {0, 0, s.blueQ10 / 1024.0}}};
    const double angle = s.hueDegrees * kPi / 180.0;
    const double sat = s.saturationQ10 / 1024.0;
    // Rotates the (Cb, Cr) pair by the hue angle and scales it by the saturation, leaving the Y
    // row untouched.
    const Matrix hue = {{{1, 0, 0},
                         {0, sat * std::cos(angle), -sat * std::sin(angle)},
                         {0, sat * std::sin(angle), sat * std::cos(angle)}}};
    // Applied right to left: to RGB, the white-balance gains, back to YCbCr, then hue and
    // saturation.
    const Matrix m = Multiply(hue, Multiply(toYcc, Multiply(gains, toRgb)));
    std::array<int, 9> q{};
    for (int i = 0; i < 9; ++i) {
        // Q12, so an entry of 1.0 becomes 4096 and an entry of 0.5 becomes 2048.
        q[i] = static_cast<int>(std::lround(m[i / 3][i % 3] * 4096.0));
    }
    return q;
}

void ApplyColourMatrix(YuvPlanes& p, const PictureSettings& s) {
    const std::array<int, 9> m = ColourMatrix(s);
    const int cw = p.chromaWidth();
    for (int row = 0; row < p.height; ++row) {
        uint8_t* y = &p.y[static_cast<size_t>(row) * p.width];
        uint8_t* u = &p.u[static_cast<size_t>(row) * cw];
        uint8_t* v = &p.v[static_cast<size_t>(row) * cw];
        // Each chroma sample belongs to a pair of pixels, so the pair shares one chroma
        // correction.
        for (int c = 0; c < cw; ++c) {
            const int x = 2 * c;
            const int y0 = y[x];
            // With an odd width the last column has no partner pixel, so it stands in for itself.
            const int y1 = x + 1 < p.width ? y[x + 1] : y0;
            const int cb = u[c] - 128;
            const int cr = v[c] - 128;
            // Adding 2048 before the shift by 12 rounds to nearest instead of truncating.
            const int chromaToY = m[1] * cb + m[2] * cr + 2048;
            y[x] = Clamp8((m[0] * y0 + chromaToY) >> 12);
            if (x + 1 < p.width) {
                y[x + 1] = Clamp8((m[0] * y1 + chromaToY) >> 12);
            }
            // The chroma rows take the pair's mean luma from before this step, because y[x] has
            // already been overwritten.
            const int ya = (y0 + y1 + 1) / 2;
            u[c] = Clamp8(128 + ((m[3] * ya + m[4] * cb + m[5] * cr + 2048) >> 12));
            v[c] = Clamp8(128 + ((m[6] * ya + m[7] * cb + m[8] * cr + 2048) >> 12));
        }
    }
}

std::array<uint8_t, 256> LumaTable(const PictureSettings& s) {
    std::array<uint8_t, 256> table{};
    const double exposure = s.exposureQ10 / 1024.0;
    // At full backlight (1024) the shadow lift reaches 0.6 times the bump x(1-x)², whose peak is
    // at x = 1/3.
    const double lift = s.backlight / 1024.0 * 0.6;
    // Holds the exponent at or above 1/1024 even when gammaQ10 is 0 or negative.
    const double gamma = std::max(s.gammaQ10, 1) / 1024.0;
    const double contrast = s.contrastQ10 / 1024.0;
    for (int i = 0; i < 256; ++i) {
        double x = std::min(i / 255.0 * exposure, 1.0);  // the sensor clips
        x += lift * x * (1 - x) * (1 - x);
        x = std::pow(x, gamma);
        // Contrast pivots around mid-grey, and brightness comes in full-range levels, so
        // brightness 255 adds 1.0.
        x = 0.5 + (x - 0.5) * contrast + s.brightness / 255.0;
        table[i] = Clamp8(static_cast<int>(std::lround(x * 255.0)));
    }
    return table;
}

bool LumaTableNeutral(const PictureSettings& s) {
    return s.brightness == 0 && s.contrastQ10 == 1024 && s.gammaQ10 == 1024 && s.exposureQ10 == 1024 &&
           s.backlight == 0;
}

void ApplyLuma(YuvPlanes& p, const PictureSettings& s, uint64_t time100ns) {
    const std::array<uint8_t, 256> table = LumaTable(s);
    // Mains light seen without the power-line filter: dark bands that roll slowly down the picture.
    const double phase = static_cast<double>(time100ns % 100000000) / 1e7 * 0.8;
    for (int row = 0; row < p.height; ++row) {
        uint8_t* y = &p.y[static_cast<size_t>(row) * p.width];
        int scale = 256;
        if (s.flicker) {
            // Gives 2.5 bands over the picture's height.
            const double wave = 0.5 + 0.5 * std::sin(2 * kPi * (2.5 * row / p.height - phase));
            // Darkens by at most 18%: scale runs from 256 down to 209.
            scale = static_cast<int>(256 * (1.0 - 0.18 * wave));
        }
        for (int x = 0; x < p.width; ++x) {
            // With scale ≤ 256 the index stays within 0..255.
            y[x] = table[(y[x] * scale) >> 8];
        }
    }
}

// Horizontal then vertical box blur of one plane, radius r, edges repeated.
void BoxBlur(uint8_t* plane, int width, int height, int r) {
    const int span = 2 * r + 1;
    // A rounded 65536/span, so multiplying by it and shifting by 16 stands in for a division by
    // span; for r = 1 it is 21845.
    const int inverse = (65536 + span / 2) / span;
    std::vector<uint8_t> line(width);
    for (int row = 0; row < height; ++row) {
        uint8_t* p = plane + static_cast<size_t>(row) * width;
        // Reads from a copy of the row, so pixels already written do not feed the window.
        std::memcpy(line.data(), p, width);
        const auto at = [&](int x) { return line[std::clamp(x, 0, width - 1)]; };
        int sum = 0;
        // Fills the first window; clamping repeats the edge pixel for positions outside the row.
        for (int k = -r; k <= r; ++k) {
            sum += at(k);
        }
        for (int x = 0; x < width; ++x) {
            p[x] = static_cast<uint8_t>((sum * inverse) >> 16);
            // Slides the window by adding the entering pixel and dropping the leaving one.
            sum += at(x + r + 1) - at(x - r);
        }
    }
    // The vertical pass reads from this snapshot, so rows it has already written do not leak into
    // later sums.
    const std::vector<uint8_t> copy(plane, plane + static_cast<size_t>(width) * height);
    const auto rowAt = [&](int y) {
        return &copy[static_cast<size_t>(std::clamp(y, 0, height - 1)) * width];
    };
    std::vector<int> sums(width, 0);
    // Per-column running sums for the window around row 0, with the top row repeated.
    for (int k = -r; k <= r; ++k) {
        const uint8_t* src = rowAt(k);
        for (int x = 0; x < width; ++x) {
            sums[x] += src[x];
        }
    }
    for (int row = 0; row < height; ++row) {
        uint8_t* out = plane + static_cast<size_t>(row) * width;
        const uint8_t* add = rowAt(row + r + 1);
        const uint8_t* drop = rowAt(row - r);
        for (int x = 0; x < width; ++x) {
            out[x] = static_cast<uint8_t>((sums[x] * inverse) >> 16);
            sums[x] += add[x] - drop[x];
        }
    }
}

void Sharpen(YuvPlanes& p, int amount) {
    for (int row = 0; row < p.height; ++row) {
        uint8_t* y = &p.y[static_cast<size_t>(row) * p.width];
        // Keeps the previous pixel's original value, because y[x-1] has already been replaced.
        int left = y[0];
        for (int x = 0; x < p.width; ++x) {
            const int centre = y[x];
            const int right = x + 1 < p.width ? y[x + 1] : centre;
            // Example: left 100, centre 120, right 100 and amount 128 give 120 + 128·40/256 = 140,
            // while a negative amount softens.
            y[x] = Clamp8(centre + amount * (2 * centre - left - right) / 256);
            left = centre;
        }
    }
}

}  // namespace

// 4:2:2 layout: chroma is halved horizontally, rounding up, but keeps the full height.
void YuvPlanes::Resize(int newWidth, int newHeight) {
    width = newWidth;
    height = newHeight;
    y.resize(static_cast<size_t>(width) * height);
    u.resize(static_cast<size_t>(chromaWidth()) * height);
    v.resize(static_cast<size_t>(chromaWidth()) * height);
}

// Also checks sharpness, blur, flicker and black, which have no stage of their own in the luma
// table.
bool IsNeutral(const PictureSettings& s) {
    return LumaTableNeutral(s) && s.saturationQ10 == 1024 && s.hueDegrees == 0 && s.redQ10 == 1024 &&
           s.greenQ10 == 1024 && s.blueQ10 == 1024 && s.sharpness == 0 && s.blurRadius == 0 && !s.flicker &&
           !s.black;
}

void AdjustPicture(YuvPlanes& planes, const PictureSettings& s, uint64_t time100ns) {
    if (planes.width <= 0 || planes.height <= 0) {
        return;
    }
    // A closed shutter overrides every other setting: black luma with neutral chroma.
    if (s.black) {
        std::fill(planes.y.begin(), planes.y.end(), 0);
        std::fill(planes.u.begin(), planes.u.end(), 128);
        std::fill(planes.v.begin(), planes.v.end(), 128);
        return;
    }
    // Only the luma plane is blurred.
    if (s.blurRadius > 0) {
        BoxBlur(planes.y.data(), planes.width, planes.height, s.blurRadius);
    }
    if (s.sharpness != 0) {
        Sharpen(planes, s.sharpness);
    }
    if (s.saturationQ10 != 1024 || s.hueDegrees != 0 || s.redQ10 != 1024 || s.greenQ10 != 1024 ||
        s.blueQ10 != 1024) {
        ApplyColourMatrix(planes, s);
    }
    // Flicker needs the per-row pass even when the table itself is the identity.
    if (!LumaTableNeutral(s) || s.flicker) {
        ApplyLuma(planes, s, time100ns);
    }
}

void PackYuy2(const YuvPlanes& planes, uint8_t* out) {
    // Built once, at the first call: full range to 16..235 for luma and 16..240 for chroma; for
    // example chroma 128 stays 128 and luma 255 becomes 235.
    static const auto kTables = [] {
        std::array<std::array<uint8_t, 256>, 2> t{};
        for (int i = 0; i < 256; ++i) {
            t[0][i] = static_cast<uint8_t>(16 + (i * 219 + 127) / 255);
            t[1][i] = static_cast<uint8_t>(16 + (i * 224 + 127) / 255);
        }
        return t;
    }();
    const auto& luma = kTables[0];
    const auto& chroma = kTables[1];
    const int cw = planes.chromaWidth();
    for (int row = 0; row < planes.height; ++row) {
        const uint8_t* y = &planes.y[static_cast<size_t>(row) * planes.width];
        const uint8_t* u = &planes.u[static_cast<size_t>(row) * cw];
        const uint8_t* v = &planes.v[static_cast<size_t>(row) * cw];
        // One store a pixel pair: byte stores through `out` could alias the tables and reload them.
        for (int c = 0; c < planes.width / 2; ++c) {
            const uint8_t pair[4] = {luma[y[2 * c]], chroma[u[c]], luma[y[2 * c + 1]], chroma[v[c]]};
            std::memcpy(out, pair, 4);
            out += 4;
        }
    }
}

}  // namespace virtualcam
