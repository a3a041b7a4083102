// Photo-like test pictures for the encoder's tests and benchmark: smooth lighting, fine texture,
// sensor noise and hard-edged objects, so that every kind of block (flat, busy, edged) occurs.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace jpeg_enc_test {

// A top-down BGR picture, rows of width * 3 bytes. The scene is laid out in pixels (as a camera sees
// it, a small picture is a crop, not a shrunken copy): lighting that changes over hundreds of pixels,
// texture of a dozen pixels, a disc, a box and a small patch near the corner, with hard edges.
inline std::vector<uint8_t> MakePhotoPicture(int width, int height, uint32_t seed) {
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    uint32_t state = seed * 2654435761u + 12345u;
    auto noise = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 24) % 9) - 4;
    };
    const double phase = seed * 0.7;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = x / 640.0, v = y / 480.0;
            const double c[3] = {
                70 + 110 * u + 30 * std::sin(6.0 * v + phase),
                60 + 120 * v + 25 * std::cos(5.0 * u - phase),
                150 - 80 * u * v + 30 * std::sin(4.0 * (u + v) + phase),
            };
            const double texture = 9 * std::sin(x * 0.5 + phase) * std::sin(y * 0.45);
            const double dx = x - 224.0, dy = y - 264.0;
            const bool inDisc = dx * dx + dy * dy < 96.0 * 96.0;
            const bool inBox = x >= 384 && x < 544 && y >= 72 && y < 216;
            const bool inPatch = x >= 40 && x < 64 && y >= 20 && y < 36;
            for (int k = 0; k < 3; ++k) {
                double value = c[k] + texture;
                if (inDisc) {
                    value = k == 2 ? 220 : 40 + 0.2 * value;
                } else if (inBox) {
                    value = k == 0 ? 200 : 30 + 0.3 * value;
                } else if (inPatch) {
                    value = 240 - 60 * k;
                }
                const int n = static_cast<int>(std::lround(value)) + noise();
                bgr[(static_cast<size_t>(y) * width + x) * 3 + k] = static_cast<uint8_t>(n < 0     ? 0
                                                                                         : n > 255 ? 255
                                                                                                   : n);
            }
        }
    }
    return bgr;
}

// Peak signal-to-noise ratio of two equally sized 8-bit buffers, in dB.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t size) {
    double sum = 0;
    for (size_t i = 0; i < size; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0) {
        return 99.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(size) / sum);
}

}  // namespace jpeg_enc_test
