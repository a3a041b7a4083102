// Camera-like YUY2 frames for the benchmarks of the YUY2 paths.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

inline uint8_t Clamp(double v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A camera-like YUY2 frame: smooth lighting, a fine texture, sensor noise and a few hard edges, with
// chroma that drifts across the frame.
inline std::vector<uint8_t> PhotoLikeYuy2(int width, int height) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
    std::mt19937 random(1234);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
            uint8_t* g = &frame[(static_cast<size_t>(y) * width + x) * 2];
            for (int k = 0; k < 2; ++k) {
                double luma =
                    40 + 150 * fx * (1 - 0.5 * fy) + 12 * std::sin((x + k) * 0.31) * std::cos(y * 0.23);
                if (((x + k) / 97 + y / 71) % 5 == 0) {
                    luma += 60;  // edges of bright patches
                }
                g[2 * k] = Clamp(luma + noise(random));
            }
            g[1] = Clamp(128 + 50 * std::sin(fx * 3.1) + noise(random));
            g[3] = Clamp(128 + 45 * std::cos(fy * 2.7 + fx) + noise(random));
        }
    }
    return frame;
}

}  // namespace bench
