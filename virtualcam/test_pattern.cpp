/*
 * Draws a synthetic camera view into YUV planes that hold one chroma sample per two luma samples
 * of a row. DrawScene computes the still parts once per size (a land plane, a sky plane that wraps
 * seamlessly, and the per-column horizon with its runs), and SharedScene caches them for the whole
 * process. Each frame copies the land, pastes the sky shifted by a time-dependent number of chroma
 * columns, darkens a shadow and blends the ball on top. MotionAt derives every moving value from
 * the timestamp, so Render, RenderTiles and TileKeys agree for one time. Each public method calls
 * UseScene first, because it swaps the scene and resets the tile classification when the size
 * changes.
 */
#include "virtualcam/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "virtualcam/mjpeg_tiles.h"

namespace virtualcam {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Rgb Scale(Rgb c, double k) {
    return {c.r * k, c.g * k, c.b * k};
}

// Returns 0 below edge0, 1 above edge1 and an S-curve between them; every caller passes edge1 >
// edge0, so the division is defined. For example, SmoothStep(0.48, 0.72, 0.6) gives t = 0.5 and a
// result of 0.5.
double SmoothStep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Gives a deterministic value for an integer lattice point; keeping 24 bits makes the result an
// exact double in [0, 1 - 2^-24].
double Hash(int x, int y) {
    uint32_t h = static_cast<uint32_t>(x) * 0x8DA6B343u ^ static_cast<uint32_t>(y) * 0xD8163841u;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    h ^= h >> 15;
    return (h & 0xFFFFFF) / 16777216.0;
}

// Lattice value noise in [0, 1); with `period` > 0 it repeats every `period` cells along x.
double ValueNoise(double x, double y, int period) {
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    // A modulo that stays non-negative: with period 6, -1 maps to 5 and 6 maps to 0, so the noise
    // at x = period equals the noise at x = 0; y never wraps.
    const auto wrap = [period](int v) { return period > 0 ? ((v % period) + period) % period : v; };
    // These smoothstep weights give the interpolation a continuous slope across cell borders.
    const double sx = fx * fx * (3 - 2 * fx);
    const double sy = fy * fy * (3 - 2 * fy);
    const double top = Hash(wrap(x0), y0) + (Hash(wrap(x0 + 1), y0) - Hash(wrap(x0), y0)) * sx;
    const double bottom = Hash(wrap(x0), y0 + 1) + (Hash(wrap(x0 + 1), y0 + 1) - Hash(wrap(x0), y0 + 1)) * sx;
    return top + (bottom - top) * sy;
}

// Sums octaves that each double the frequency and halve the weight, then divides by the total
// weight so the result stays in [0, 1). The period doubles along with x, so the repeat stays at
// the same span of the input; 3 octaves weigh 0.5 + 0.25 + 0.125 = 0.875. Callers pass 3 or 4
// octaves.
double Fractal(double x, double y, int octaves, int period) {
    double sum = 0;
    double weight = 0.5;
    double norm = 0;
    for (int i = 0; i < octaves; ++i) {
        sum += ValueNoise(x, y, period) * weight;
        norm += weight;
        x *= 2;
        y *= 2;
        period *= 2;
        weight *= 0.5;
    }
    return sum / norm;
}

double FarHills(double u) {
    return 0.40 + 0.05 * std::sin(2 * kPi * u + 1.3) + 0.025 * std::sin(2 * kPi * u * 3 + 0.4) +
           0.01 * std::sin(2 * kPi * u * 7 + 2.0);
}

// Ranges over 0.495 to 0.625, so it always lies below every far ridge; LandColour relies on this
// and divides by the gap between them.
double NearHills(double u) {
    return 0.56 + 0.045 * std::sin(2 * kPi * u * 1.6 + 2.1) + 0.02 * std::sin(2 * kPi * u * 4.7 + 0.3);
}

// A colour chart as photographers use it (sRGB values of the classic 24 patches).
constexpr uint8_t kChart[24][3] = {
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},
};

bool ChartColour(double u, double v, Rgb& out) {
    constexpr double kLeft = 0.05, kTop = 0.63, kWidth = 0.32, kHeight = 0.30;
    if (u < kLeft || u >= kLeft + kWidth || v < kTop || v >= kTop + kHeight) {
        return false;
    }
    const double cu = (u - kLeft) / kWidth * 6;
    const double cv = (v - kTop) / kHeight * 4;
    const double fu = cu - std::floor(cu);
    const double fv = cv - std::floor(cv);
    out = {36, 36, 40};  // the board between the patches
    if (fu > 0.12 && fu < 0.88 && fv > 0.12 && fv < 0.88) {
        const uint8_t* c = kChart[static_cast<int>(cv) * 6 + static_cast<int>(cu)];
        out = {double(c[0]), double(c[1]), double(c[2])};
    }
    return true;
}

// The sky runs from the zenith colour at the top to the horizon colour at v = 0.5 and below. Cloud
// cover starts at noise 0.48 and is full at 0.72, it thins by up to 60% between v = 0.25 and 0.5,
// and it never covers more than 90%.
Rgb SkyColour(double u, double v, int cloudPeriod) {
    const Rgb zenith = {38, 88, 168};
    const Rgb horizon = {172, 202, 228};
    Rgb colour = Mix(zenith, horizon, std::clamp(v / 0.5, 0.0, 1.0));
    // The period equals the number of noise cells across u in [0, 1), so the right edge meets the
    // left, which DrawSky's modulo shift relies on.
    const double n = Fractal(u * cloudPeriod, v * 9, 4, cloudPeriod);
    const double density = SmoothStep(0.48, 0.72, n) * (1 - SmoothStep(0.25, 0.5, v) * 0.6);
    const Rgb cloud = Mix(Rgb{250, 250, 252}, Rgb{175, 180, 192}, SmoothStep(0.6, 0.8, n));
    return Mix(colour, cloud, density * 0.9);
}

// The chart is tested first so that it lies over both the hills and the grass, with a ±4% grain.
Rgb LandColour(double u, double v) {
    Rgb colour;
    if (ChartColour(u, v, colour)) {
        return Scale(colour, 0.96 + 0.08 * ValueNoise(u * 300, v * 300, 0));
    }
    const double near = NearHills(u);
    if (v < near) {
        // Distant forest: hazy and blue at the ridge, greener lower down.
        const double t = std::clamp((v - FarHills(u)) / (near - FarHills(u)), 0.0, 1.0);
        colour = Mix(Rgb{118, 146, 158}, Rgb{72, 108, 84}, t);
        return Scale(colour, 0.85 + 0.3 * Fractal(u * 60, v * 60, 3, 0));
    }
    // Grass: patches of lighter and yellower green, fine blades, darker near the camera.
    const double patches = Fractal(u * 8, v * 12, 3, 0);
    colour = Mix(Rgb{62, 118, 38}, Rgb{138, 142, 56}, SmoothStep(0.35, 0.75, patches));
    const double blades = ValueNoise(u * 420, v * 90, 0);
    // Darkens linearly from 1 at the near ridge to 0.75 at the bottom; 1 - near is at least 0.375,
    // so it never divides by zero.
    const double depth = 1.0 - 0.25 * std::clamp((v - near) / (1 - near), 0.0, 1.0);
    return Scale(colour, (0.75 + 0.5 * blades) * depth);
}

// std::lround without the library call, for |x| < 2^52 (x - trunc(x) is exact there).
long RoundHalfAway(double x) {
    // The cast truncates toward zero, so the fraction carries x's sign: 2.5 gives 3, -2.5 gives -3
    // and 2.49 gives 2.
    const long whole = static_cast<long>(x);
    const double fraction = x - static_cast<double>(whole);
    return whole + (fraction >= 0.5) - (fraction <= -0.5);
}

// Writes luma columns 2c and 2c+1 and one chroma sample taken from their average colour, using
// BT.601 full-range coefficients. The chroma rows sum to zero, so a grey such as (100, 100, 100)
// gives U = V = 128. On an odd width, the last pair's missing second pixel is skipped.
void StoreRgbPair(YuvPlanes& p, int row, int column, Rgb a, Rgb b) {
    const auto luma = [](Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; };
    // Rounds and then saturates, so bright colours stick at 255 instead of wrapping.
    const auto clamp8 = [](double x) { return static_cast<uint8_t>(std::clamp(RoundHalfAway(x), 0L, 255L)); };
    const size_t yi = static_cast<size_t>(row) * p.width + 2 * column;
    p.y[yi] = clamp8(luma(a));
    if (2 * column + 1 < p.width) {
        p.y[yi + 1] = clamp8(luma(b));
    }
    const Rgb m = Mix(a, b, 0.5);
    const size_t ci = static_cast<size_t>(row) * p.chromaWidth() + column;
    p.u[ci] = clamp8(128 - 0.168736 * m.r - 0.331264 * m.g + 0.5 * m.b);
    p.v[ci] = clamp8(128 + 0.5 * m.r - 0.418688 * m.g - 0.081312 * m.b);
}

// Blends colour `c` into pixel (x, y) with coverage `alpha`; chroma follows the even pixel of a pair.
void Blend(YuvPlanes& p, int x, int y, Rgb c, double alpha) {
    const auto mix = [alpha](uint8_t old, double value) {
        // An alpha of 1 replaces the value and 0 keeps it; for example, old 100, new 200 and alpha
        // 0.25 give 125.
        return static_cast<uint8_t>(std::clamp(RoundHalfAway(old + (value - old) * alpha), 0L, 255L));
    };
    const size_t yi = static_cast<size_t>(y) * p.width + x;
    p.y[yi] = mix(p.y[yi], 0.299 * c.r + 0.587 * c.g + 0.114 * c.b);
    // Only the even pixel updates the shared chroma, so the odd pixel's blend changes its luma
    // alone.
    if ((x & 1) == 0) {
        const size_t ci = static_cast<size_t>(y) * p.chromaWidth() + x / 2;
        p.u[ci] = mix(p.u[ci], 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b);
        p.v[ci] = mix(p.v[ci], 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b);
    }
}

// The pixels an ellipse around (cx, cy) may touch, inclusive.
struct Extent {
    int x0, x1, y0, y1;
};

// Truncates the centre ± radius and pads one pixel each side to catch rim pixels, then clamps to
// the picture. For example, cx = 10.3 and rx = 4 give x0 = 5 and x1 = 15. When the ellipse lies
// wholly outside, x0 > x1 and the callers' loops do nothing.
Extent Around(int width, int height, double cx, double cy, double rx, double ry) {
    return {std::max(0, static_cast<int>(cx - rx) - 1), std::min(width - 1, static_cast<int>(cx + rx) + 1),
            std::max(0, static_cast<int>(cy - ry) - 1), std::min(height - 1, static_cast<int>(cy + ry) + 1)};
}

// Scales luma only, leaving chroma alone. k is 1 - darkness for d ≤ 0.55 and rises to 1 at the
// rim; with darkness 0.55, a luma of 200 at the centre becomes 90 after truncation.
void DrawShadow(YuvPlanes& p, double cx, double cy, double rx, double ry, double darkness) {
    const auto [x0, x1, y0, y1] = Around(p.width, p.height, cx, cy, rx, ry);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
            const double d = std::sqrt(dx * dx + dy * dy);
            const double k = 1 - darkness * (1 - SmoothStep(0.55, 1.0, d));
            uint8_t& luma = p.y[static_cast<size_t>(y) * p.width + x];
            luma = static_cast<uint8_t>(luma * k);
        }
    }
}

// A red ball lit from the upper left, anti-aliased at its rim.
void DrawBall(YuvPlanes& p, double cx, double cy, double radius) {
    const double lx = -0.5, ly = -0.6, lz = 0.62;
    const double ln = std::sqrt(lx * lx + ly * ly + lz * lz);
    // The half vector between the light and the viewer's direction (0, 0, 1) feeds the Blinn-Phong
    // highlight; the light itself is normalised through ln.
    const double hx = lx / ln, hy = ly / ln, hz = lz / ln + 1;
    const double hn = std::sqrt(hx * hx + hy * hy + hz * hz);
    const auto [x0, x1, y0, y1] = Around(p.width, p.height, cx, cy, radius, radius);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            const double dx = (x + 0.5 - cx) / radius, dy = (y + 0.5 - cy) / radius;
            const double d2 = dx * dx + dy * dy;
            // Pixel centres outside the unit disc are skipped, so the padded box costs only the
            // test.
            if (d2 >= 1) {
                continue;
            }
            // nz is the z component of the sphere's unit normal at this pixel.
            const double nz = std::sqrt(1 - d2);
            const double diffuse = std::max(0.0, (dx * lx + dy * ly + nz * lz) / ln);
            // Below 0.3 the highlight (under 2e-19) is less than half a unit in the last place of the
            // least colour it is added to (7 and up), so it cannot change the sum: spare the pow.
            const double facing = (dx * hx + dy * hy + nz * hz) / hn;
            const double specular = facing >= 0.3 ? std::pow(facing, 40) : 0.0;
            // The light is 0.2 ambient plus diffuse; the red peak of about 370 saturates in
            // Blend's clamp.
            const Rgb colour = {210 * (0.2 + 0.85 * diffuse) + 150 * specular,
                                45 * (0.2 + 0.85 * diffuse) + 150 * specular,
                                35 * (0.2 + 0.85 * diffuse) + 150 * specular};
            // Coverage is the distance inside the rim in pixels, so pixels more than one pixel in
            // are opaque; with radius 36 and d = 0.99, coverage is 0.36.
            Blend(p, x, y, colour, std::clamp((1 - std::sqrt(d2)) * radius, 0.0, 1.0));
        }
    }
}

// The horizon of chroma column c is ceil(FarHills at the pair's centre × height), so a far ridge
// at 0.45 with height 480 gives 216 sky rows. Working per chroma column keeps each pixel pair
// wholly sky or wholly land, matching their shared chroma. skyRows is the largest horizon.
std::shared_ptr<const TestPattern::Scene> DrawScene(int width, int height) {
    auto scene = std::make_shared<TestPattern::Scene>();
    scene->land.Resize(width, height);
    scene->sky.Resize(width, height);
    const int cw = scene->land.chromaWidth();
    scene->horizon.resize(cw);
    for (int c = 0; c < cw; ++c) {
        scene->horizon[c] = static_cast<int>(std::ceil(FarHills((2 * c + 1.0) / width) * height));
        scene->skyRows = std::max(scene->skyRows, scene->horizon[c]);
    }
    scene->skyRuns.resize(scene->skyRows);
    // Merges adjacent sky columns of each row into [first, end) runs; with horizons {5, 3, 6, 6},
    // row 4 gives [0, 1) and [2, 4).
    for (int row = 0; row < scene->skyRows; ++row) {
        for (int c = 0; c < cw; ++c) {
            if (row < scene->horizon[c]) {
                auto& runs = scene->skyRuns[row];
                if (runs.empty() || runs.back().second != c) {
                    runs.emplace_back(c, c);
                }
                runs.back().second = c + 1;
            }
        }
    }
    const int cloudPeriod = 6;  // clouds repeat once across the width, so the sky can scroll seamlessly
    for (int row = 0; row < height; ++row) {
        const double v = (row + 0.5) / height;
        for (int c = 0; c < cw; ++c) {
            // ua and ub are the centres of the pair's two pixels.
            const double ua = (2 * c + 0.5) / width, ub = (2 * c + 1.5) / width;
            // Sky goes only into the sky plane and land only below the horizon; DrawSky pastes the
            // sky over the land copy on every frame.
            if (row < scene->skyRows) {
                StoreRgbPair(scene->sky, row, c, SkyColour(ua, v, cloudPeriod),
                             SkyColour(ub, v, cloudPeriod));
            }
            if (row >= scene->horizon[c]) {
                StoreRgbPair(scene->land, row, c, LandColour(ua, v), LandColour(ub, v));
            }
        }
    }
    return scene;
}

// Keys scenes by size and keeps them for the life of the process. The lock is held while drawing,
// so concurrent callers of one size draw it once, while callers of other sizes wait.
std::shared_ptr<const TestPattern::Scene> SharedScene(int width, int height) {
    static std::mutex mutex;  // Protects scenes.
    static std::map<std::pair<int, int>, std::shared_ptr<const TestPattern::Scene>> scenes;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty pointer the first time a size is seen.
    auto& scene = scenes[{width, height}];
    if (scene == nullptr) {
        scene = DrawScene(width, height);
    }
    return scene;
}

// What moves at one moment: the sky's shift in chroma columns, the ball and its shadow.
struct Motion {
    int shift;
    double ballX, ballY, radius;
    double shadowY, shadowRx, shadowRy, darkness;
};

Motion MotionAt(uint64_t time100ns, int width, int height, int cw) {
    // Time restarts every hour (36e9 units of 100 ns). At 10 seconds with cw = 320, the shift is
    // 0.25 × 320 = 80.
    const double seconds = static_cast<double>(time100ns % 36000000000ull) / 1e7;
    Motion m;
    // The clouds cross the picture once every 40 seconds.
    m.shift = static_cast<int>(std::fmod(seconds / 40.0, 1.0) * cw);
    // The ball rolls across the grass and bounces.
    m.radius = 0.075 * height;
    const double ground = 0.86 * height;
    // |sin| bounces the ball every 0.9 seconds, up to 0.28 of the height.
    const double lift = std::fabs(std::sin(kPi * seconds / 0.9)) * 0.28 * height;
    // Sways between 0.25 and 0.85 of the width every 7 seconds.
    m.ballX = width * (0.55 + 0.3 * std::sin(2 * kPi * seconds / 7));
    // high runs from 0 to 1. On the ground, the shadow is 1.3 radii wide at darkness 0.55; at the
    // top, it is 0.8 radii wide at 0.25.
    const double high = lift / (0.28 * height);
    m.shadowY = ground;
    m.shadowRx = m.radius * (1.3 - 0.5 * high);
    m.shadowRy = m.radius * (1.3 - 0.5 * high) * 0.28;
    m.darkness = 0.55 - 0.3 * high;
    // With no lift, the ball's bottom rests on the ground line.
    m.ballY = ground - m.radius - lift;
    return m;
}

}  // namespace

// The order matters: land first, then the sky over it, then the luma-only shadow, then the ball
// blended over the shadow. A zero or negative size leaves the planes untouched. UseScene ensures
// the scene has these sizes, so the whole-plane copies match.
void TestPattern::Render(uint64_t time100ns, YuvPlanes& planes) {
    const int width = planes.width, height = planes.height;
    if (width <= 0 || height <= 0) {
        return;
    }
    UseScene(width, height);
    const Scene& scene = *scene_;
    const int cw = planes.chromaWidth();
    const Motion m = MotionAt(time100ns, width, height, cw);
    std::memcpy(planes.y.data(), scene.land.y.data(), planes.y.size());
    std::memcpy(planes.u.data(), scene.land.u.data(), planes.u.size());
    std::memcpy(planes.v.data(), scene.land.v.data(), planes.v.size());
    DrawSky(planes, m.shift, 0, height, 0, cw);
    DrawShadow(planes, m.ballX, m.shadowY, m.shadowRx, m.shadowRy, m.darkness);
    DrawBall(planes, m.ballX, m.ballY, m.radius);
}

// The tiles' land and sky; then the shadow and the ball whole, which only ever fall on tiles without a
// key, so on tiles asked for.
void TestPattern::RenderTiles(uint64_t time100ns, YuvPlanes& planes, const std::vector<size_t>& tiles) {
    const int width = planes.width, height = planes.height;
    // Sizes that the tile encoder cannot take fall back to a full render.
    if (!MjpegTileEncoder::Fits(width, height)) {
        Render(time100ns, planes);
        return;
    }
    UseScene(width, height);
    const Scene& scene = *scene_;
    constexpr int kTileW = MjpegTileEncoder::kTileWidth, kTileH = MjpegTileEncoder::kTileHeight;
    const int cw = planes.chromaWidth(), across = width / kTileW;
    const Motion m = MotionAt(time100ns, width, height, cw);
    for (const size_t tile : tiles) {
        // Tiles are numbered row by row. With 16x8 tiles and width 640, across is 40, so tile 85
        // starts at x = 80 and top = 16.
        const int x = static_cast<int>(tile % across) * kTileW,
                  top = static_cast<int>(tile / across) * kTileH;
        for (int row = top; row < top + kTileH; ++row) {
            const size_t luma = static_cast<size_t>(row) * width + x,
                         chroma = static_cast<size_t>(row) * cw + x / 2;
            std::memcpy(&planes.y[luma], &scene.land.y[luma], kTileW);
            std::memcpy(&planes.u[chroma], &scene.land.u[chroma], kTileW / 2);
            std::memcpy(&planes.v[chroma], &scene.land.v[chroma], kTileW / 2);
        }
        DrawSky(planes, m.shift, top, top + kTileH, x / 2, x / 2 + kTileW / 2);
    }
    // The shadow and ball may write outside the requested tiles, which the FrameSource contract
    // permits.
    DrawShadow(planes, m.ballX, m.shadowY, m.shadowRx, m.shadowRy, m.darkness);
    DrawBall(planes, m.ballX, m.ballY, m.radius);
}

// Chroma column c shows the sky's column (c + shift) % cw with its two luma samples (an odd width's
// last column has one, and the sky's last column repeats its luma sample).
void TestPattern::DrawSky(YuvPlanes& planes, int shift, int top, int bottom, int left, int right) const {
    const Scene& scene = *scene_;
    const int width = planes.width, cw = planes.chromaWidth();
    // Rows from skyRows down have no runs.
    for (int row = top; row < std::min(bottom, scene.skyRows); ++row) {
        const size_t yRow = static_cast<size_t>(row) * width, cRow = static_cast<size_t>(row) * cw;
        for (auto [first, end] : scene.skyRuns[row]) {
            // Clips the run to [left, right); an empty result skips both loops.
            first = std::max(first, left);
            end = std::min(end, right);
            // On an odd width the last chroma column has one luma sample, so each column is copied
            // one by one.
            if (width % 2 != 0) {
                for (int c = first; c < end; ++c) {
                    const int from = (c + shift) % cw;
                    planes.y[yRow + 2 * c] = scene.sky.y[yRow + 2 * from];
                    if (2 * c + 1 < width) {
                        // The min keeps the source on the row's last luma sample when from is the
                        // last column.
                        planes.y[yRow + 2 * c + 1] = scene.sky.y[yRow + std::min(2 * from + 1, width - 1)];
                    }
                    planes.u[cRow + c] = scene.sky.u[cRow + from];
                    planes.v[cRow + c] = scene.sky.v[cRow + from];
                }
                continue;
            }
            // Bulk copies that split at the wrap: with cw = 320, shift 300 and run [0, 40), the
            // sky's 300..319 go to 0..19, and then its 0..19 go to 20..39.
            while (first < end) {
                const int from = (first + shift) % cw;
                const int count = std::min(end - first, cw - from);  // up to the wrap
                std::memcpy(&planes.y[yRow + 2 * first], &scene.sky.y[yRow + 2 * from], 2 * count);
                std::memcpy(&planes.u[cRow + first], &scene.sky.u[cRow + from], count);
                std::memcpy(&planes.v[cRow + first], &scene.sky.v[cRow + from], count);
                first += count;
            }
        }
    }
}

// A new scene clears tileKinds_ so that TileKeys classifies the new size's tiles again.
void TestPattern::UseScene(int width, int height) {
    if (scene_ == nullptr || scene_->land.width != width || scene_->land.height != height) {
        scene_ = SharedScene(width, height);
        tileKinds_.clear();
    }
}

// A tile of the sky is the sky drawn at one of 8 phases of the shift (the shift modulo a tile's chroma
// width), from the tile column the rest of the shift points to; a tile of land never changes; a tile
// across the horizon changes with the whole shift; a tile where the ball or its shadow may be has no
// key.
bool TestPattern::TileKeys(uint64_t time100ns, int width, int height, std::vector<uint64_t>& keys) {
    if (!MjpegTileEncoder::Fits(width, height)) {
        return false;
    }
    UseScene(width, height);
    constexpr int kTileChroma = MjpegTileEncoder::kTileWidth / 2;
    const int cw = width / 2, across = width / MjpegTileEncoder::kTileWidth,
              down = height / MjpegTileEncoder::kTileHeight;
    // The classification is made once per scene size.
    if (tileKinds_.empty()) {
        tileKinds_.resize(static_cast<size_t>(across) * down);
        for (int ty = 0; ty < down; ++ty) {
            for (int tx = 0; tx < across; ++tx) {
                // Over the tile's chroma columns: a sky tile has its lowest horizon at or below
                // the tile's bottom, and a land tile has its highest at or above its top. For rows
                // 16..23, horizons 24..30 make a sky tile and 10..16 a land tile.
                const auto first = scene_->horizon.begin() + tx * kTileChroma;
                const auto [low, high] = std::minmax_element(first, first + kTileChroma);
                const int top = ty * MjpegTileEncoder::kTileHeight;
                tileKinds_[static_cast<size_t>(ty) * across + tx] =
                    *low >= top + MjpegTileEncoder::kTileHeight ? kSkyTile
                    : *high <= top                              ? kLandTile
                                                                : 0;
            }
        }
    }
    const Motion m = MotionAt(time100ns, width, height, cw);
    // A shift of 83 gives phase 3 and a column shift of 10, so sky tile tx shows sky tile column
    // tx + 10 at phase 3.
    const uint64_t phase = static_cast<uint64_t>(m.shift % kTileChroma);
    const int columnShift = m.shift / kTileChroma;
    keys.resize(tileKinds_.size());
    for (int ty = 0; ty < down; ++ty) {
        for (int tx = 0; tx < across; ++tx) {
            const size_t i = static_cast<size_t>(ty) * across + tx;
            const uint64_t kind = tileKinds_[i];
            const bool sky = kind == kSkyTile;
            // The top byte holds the kind (1, 2 or 3), so keys of different kinds never collide
            // and none is 0. Land keys ignore the shift and never change. Sky keys carry the
            // phase, row and source column; mixed keys carry the full shift, row and column.
            const uint64_t column = sky ? (tx + columnShift) % across : tx;
            // A tile across the horizon shows the sky at the whole shift.
            keys[i] = kind == 0
                          ? kMixedTile << 56 | static_cast<uint64_t>(m.shift) << 32 | uint64_t(ty) << 16 | tx
                          : kind << 56 | (sky ? phase : 0) << 48 | uint64_t(ty) << 24 | column;
        }
    }
    // Every tile that the padded boxes of the shadow and ball touch gets key 0, so it is always
    // drawn.
    for (const Extent& e : {Around(width, height, m.ballX, m.shadowY, m.shadowRx, m.shadowRy),
                            Around(width, height, m.ballX, m.ballY, m.radius, m.radius)}) {
        for (int ty = e.y0 / MjpegTileEncoder::kTileHeight; ty <= e.y1 / MjpegTileEncoder::kTileHeight;
             ++ty) {
            for (int tx = e.x0 / MjpegTileEncoder::kTileWidth; tx <= e.x1 / MjpegTileEncoder::kTileWidth;
                 ++tx) {
                keys[static_cast<size_t>(ty) * across + tx] = 0;
            }
        }
    }
    return true;
}

}  // namespace virtualcam
