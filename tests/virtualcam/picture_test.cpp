// The picture the camera sends: a moving, photo-like scene, studio-range YUY2, and every control a user
// can move changes it the way its name says.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <set>

#include "camera_helpers.h"
#include "virtualcam/image_source.h"
#include "virtualcam/test_pattern.h"

namespace {

using namespace vctest;
namespace uvc = virtualcam::uvc;

// Summary figures of one YUY2 frame, filled by Measure: chroma is the mean distance of U and V
// from 128 per pixel pair, detail is the mean difference between the two lumas of a pair, and
// darkest is the mean of the darkest tenth of all luma samples.
struct Stats {
    double meanY = 0, stdY = 0, meanU = 0, meanV = 0, chroma = 0, detail = 0, darkest = 0;
    std::vector<double> rows;  // mean luma of each row
    size_t distinctY = 0;
    int minY = 255, maxY = 0, minC = 255, maxC = 0;
};

// Bytes come in 4-byte groups Y0 U Y1 V, so each group gives two luma samples and one U/V pair;
// for 320x240 that is 153600 bytes, 38400 groups and n = 76800 luma samples.
Stats Measure(const std::vector<uint8_t>& yuy2, int width, int height) {
    Stats s;
    std::vector<int> ys;
    std::set<int> distinct;
    double sumU = 0, sumV = 0, sumChroma = 0, sumDetail = 0;
    // The `i + 3 < size` bound only takes whole groups, so up to three trailing bytes are never
    // read.
    for (size_t i = 0; i + 3 < yuy2.size(); i += 4) {
        for (int k : {0, 2}) {
            ys.push_back(yuy2[i + k]);
            distinct.insert(yuy2[i + k]);
        }
        sumU += yuy2[i + 1];
        sumV += yuy2[i + 3];
        // The uint8_t bytes are promoted to int before subtracting 128, so the difference can go
        // negative and std::abs sees a signed value.
        sumChroma += std::abs(yuy2[i + 1] - 128) + std::abs(yuy2[i + 3] - 128);
        s.minC = std::min({s.minC, int(yuy2[i + 1]), int(yuy2[i + 3])});
        s.maxC = std::max({s.maxC, int(yuy2[i + 1]), int(yuy2[i + 3])});
        // Only the two lumas inside a pair are compared, so sharpening raises this figure and blur
        // lowers it.
        sumDetail += std::abs(yuy2[i] - yuy2[i + 2]);
    }
    const double n = static_cast<double>(ys.size());
    for (int y : ys) {
        s.meanY += y / n;
        s.minY = std::min(s.minY, y);
        s.maxY = std::max(s.maxY, y);
    }
    for (int y : ys) {
        // Population variance: it divides by n, not n - 1, using the mean finished in the loop
        // above.
        s.stdY += (y - s.meanY) * (y - s.meanY) / n;
    }
    s.stdY = std::sqrt(s.stdY);
    // n / 2 is the number of groups, each holding exactly one U and one V byte.
    s.meanU = sumU / (n / 2);
    s.meanV = sumV / (n / 2);
    s.chroma = sumChroma / (n / 2);
    s.detail = sumDetail / (n / 2);
    std::vector<int> sorted = ys;
    std::sort(sorted.begin(), sorted.end());
    // The lowest tenth of the sorted lumas is averaged; for 76800 samples that is 7680 values, and
    // the integer count matches n / 10.
    for (size_t i = 0; i < sorted.size() / 10; ++i) {
        s.darkest += sorted[i] / (n / 10);
    }
    s.rows.assign(height, 0);
    for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) {
            // A pixel takes two bytes with luma first, so pixel x of row r is at byte (r * width +
            // x) * 2, e.g. row 1, pixel 0 at width 320 is byte 640; dividing each sample by width
            // gives the row mean.
            s.rows[r] += yuy2[(static_cast<size_t>(r) * width + x) * 2] / double(width);
        }
    }
    s.distinctY = distinct.size();
    return s;
}

// One 320x240 YUY2 frame seen at the start of streaming, after `adjust` ran on a fresh camera.
std::vector<uint8_t> Snapshot(const std::function<void(VirtualCamera&)>& adjust, uint64_t slot = 0) {
    // A new camera per call means no control setting leaks from one case into the next.
    VirtualCamera camera;
    adjust(camera);
    EXPECT_TRUE(StartStreaming(camera, 1, 3, 333333, 10));
    // The slot counts 125 microsecond microframes, so slot 1600 is 0.2 s after slot 0.
    const StreamResult r = Stream(camera, 1, slot);
    EXPECT_EQ(r.frames.size(), 1u);
    // EXPECT rather than ASSERT keeps the test running, so an empty vector is returned instead of
    // indexing a frame list that has no entries.
    return r.frames.empty() ? std::vector<uint8_t>{} : r.frames[0].bytes;
}

// The size passed to Measure must match the 320x240 frame that Snapshot streams.
Stats SnapshotStats(const std::function<void(VirtualCamera&)>& adjust) {
    return Measure(Snapshot(adjust), 320, 240);
}

// How unevenly a change darkened the rows: the spread of row-mean ratios (0 for a uniform change).
double RowRatioSpread(const Stats& a, const Stats& b) {
    std::vector<double> ratios;
    for (size_t r = 0; r < a.rows.size(); ++r) {
        // Each row's ratio divides by the base row mean, floored at 1 so a black row cannot divide
        // by zero.
        ratios.push_back(a.rows[r] / std::max(b.rows[r], 1.0));
    }
    const double mean = std::accumulate(ratios.begin(), ratios.end(), 0.0) / ratios.size();
    double spread = 0;
    for (double q : ratios) {
        // The largest absolute deviation from the mean ratio is kept, not a standard deviation:
        // ratios 0.9, 1.0 and 1.1 give 0.1.
        spread = std::max(spread, std::abs(q - mean));
    }
    return spread;
}

void SetPu(VirtualCamera& c, uint8_t selector, int value) {
    // Power-line frequency is sent as one byte and every other control as two; an ASSERT failure
    // here returns only from this helper, and the calling test goes on.
    ASSERT_TRUE(Set(c, 2, selector, virtualcam::EncodeValue(value, selector == uvc::kPuPowerLine ? 1 : 2)));
}

TEST(Picture, PhotoLikeMovingAndInStudioRange) {
    const Stats s = SnapshotStats([](VirtualCamera&) {});
    EXPECT_GT(s.distinctY, 120u);  // gradients and texture, not a handful of flat bars
    EXPECT_GT(s.stdY, 25);
    EXPECT_GT(s.chroma, 10);
    // Luma must stay within 16..235 and chroma within 16..240.
    EXPECT_GE(s.minY, 16);
    EXPECT_LE(s.maxY, 235);
    EXPECT_GE(s.minC, 16);
    EXPECT_LE(s.maxC, 240);
    const auto noop = [](VirtualCamera&) {};
    // Two separate cameras at the same slot give identical bytes, so a frame depends only on the
    // slot and the settings.
    EXPECT_EQ(Snapshot(noop, 0), Snapshot(noop, 0));     // the same moment looks the same
    EXPECT_NE(Snapshot(noop, 0), Snapshot(noop, 1600));  // 0.2 s later the ball and clouds moved
}

TEST(Picture, ControlsChangeWhatTheUserSees) {
    // Every case below is judged against this one default frame, which the lambdas capture by
    // reference.
    const Stats base = SnapshotStats([](VirtualCamera&) {});
    struct Case {
        const char* name;
        std::function<void(VirtualCamera&)> adjust;
        std::function<bool(const Stats&)> shows;
    };
    const Case cases[] = {
        {"brightness up", [](VirtualCamera& c) { SetPu(c, uvc::kPuBrightness, 100); },
         [&](const Stats& s) { return s.meanY > base.meanY + 30; }},
        {"brightness down", [](VirtualCamera& c) { SetPu(c, uvc::kPuBrightness, 0); },
         [&](const Stats& s) { return s.meanY < base.meanY - 30; }},
        {"contrast down", [](VirtualCamera& c) { SetPu(c, uvc::kPuContrast, 10); },
         [&](const Stats& s) { return s.stdY < base.stdY * 0.4; }},
        {"contrast up", [](VirtualCamera& c) { SetPu(c, uvc::kPuContrast, 90); },
         [&](const Stats& s) { return s.stdY > base.stdY * 1.3; }},
        {"saturation off", [](VirtualCamera& c) { SetPu(c, uvc::kPuSaturation, 0); },
         [&](const Stats& s) { return s.chroma < 1.5; }},
        {"saturation up", [](VirtualCamera& c) { SetPu(c, uvc::kPuSaturation, 100); },
         [&](const Stats& s) { return s.chroma > base.chroma * 1.5; }},
        {"hue turned", [](VirtualCamera& c) { SetPu(c, uvc::kPuHue, 75); },
         [&](const Stats& s) { return std::abs(s.meanU - base.meanU) + std::abs(s.meanV - base.meanV) > 4; }},
        {"gamma up brightens mid-tones", [](VirtualCamera& c) { SetPu(c, uvc::kPuGamma, 100); },
         [&](const Stats& s) { return s.meanY > base.meanY + 15; }},
        {"gain up", [](VirtualCamera& c) { SetPu(c, uvc::kPuGain, 255); },
         [&](const Stats& s) { return s.meanY > base.meanY + 15; }},
        {"backlight lifts shadows", [](VirtualCamera& c) { SetPu(c, uvc::kPuBacklight, 1); },
         [&](const Stats& s) { return s.darkest > base.darkest + 5; }},
        {"sharpness up", [](VirtualCamera& c) { SetPu(c, uvc::kPuSharpness, 100); },
         [&](const Stats& s) { return s.detail > base.detail * 1.3; }},
        {"warm white balance",
         [](VirtualCamera& c) {
             // Auto white balance is switched off before the manual temperature is written.
             SetPu(c, uvc::kPuWhiteBalanceTemperatureAuto, 0);
             SetPu(c, uvc::kPuWhiteBalanceTemperature, 6500);
         },
         [&](const Stats& s) { return s.meanV > base.meanV + 3 && s.meanU < base.meanU - 3; }},
        {"red gain register", [](VirtualCamera& c) { c.SetVariable(0xA34E, 255); },
         [&](const Stats& s) { return s.meanV > base.meanV + 5; }},
        {"power-line filter off", [](VirtualCamera& c) { SetPu(c, uvc::kPuPowerLine, 0); },
         [&](const Stats& s) { return RowRatioSpread(s, base) > 0.05 && s.meanY < base.meanY; }},
        {"power-line filter on", [](VirtualCamera& c) { SetPu(c, uvc::kPuPowerLine, 2); },
         [&](const Stats& s) { return RowRatioSpread(s, base) < 0.001; }},
        {"manual focus off the subject",
         [](VirtualCamera& c) {
             ASSERT_TRUE(Set(c, 1, uvc::kCtFocusAuto, {0}));
             // {255, 0} is the two-byte value 255, low byte first.
             ASSERT_TRUE(Set(c, 1, uvc::kCtFocusAbsolute, {255, 0}));
         },
         [&](const Stats& s) { return s.detail < base.detail * 0.6; }},
        {"longer manual exposure",
         [](VirtualCamera& c) {
             // Under UVC, auto-exposure mode 1 is manual; exposure is in units of 0.0001 s, so 313
             // is 31.3 ms, just under the 33.3 ms frame interval.
             ASSERT_TRUE(Set(c, 1, uvc::kCtAeMode, {1}));
             ASSERT_TRUE(Set(c, 1, uvc::kCtExposureAbsolute, virtualcam::EncodeValue(313, 4)));
         },
         [&](const Stats& s) { return s.meanY > base.meanY + 20; }},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure inside the loop with the case name, and the message prints
        // each measured figure beside its base value.
        SCOPED_TRACE(c.name);
        const Stats s = SnapshotStats(c.adjust);
        EXPECT_TRUE(c.shows(s)) << "meanY " << s.meanY << " (" << base.meanY << ") stdY " << s.stdY << " ("
                                << base.stdY << ") chroma " << s.chroma << " (" << base.chroma << ") detail "
                                << s.detail << " (" << base.detail << ")";
    }
}

TEST(Picture, FrameSourceCanBeReplaced) {
    class Grey : public virtualcam::FrameSource {
    public:
        void Render(uint64_t, virtualcam::YuvPlanes& planes) override {
            // Every sample of all three planes is set to the full-range mid value 128.
            std::fill(planes.y.begin(), planes.y.end(), 128);
            std::fill(planes.u.begin(), planes.u.end(), 128);
            std::fill(planes.v.begin(), planes.v.end(), 128);
        }
    };
    const auto frame = Snapshot([](VirtualCamera& c) { c.SetFrameSource(std::make_shared<Grey>()); });
    ASSERT_EQ(frame.size(), 320u * 240 * 2);
    // Full-range mid-grey in studio range: Y 126, chroma 128.
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 126), static_cast<long>(frame.size() / 2));
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 128), static_cast<long>(frame.size() / 2));
}

TEST(Picture, ImageSourceShowsAScaledPicture) {
    // 2x2 picture, B G R order: red, green / blue, white; scaled to 320x240 each pixel is a quadrant.
    const std::vector<uint8_t> bgr = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};
    const auto frame = Snapshot(
        [&](VirtualCamera& c) { c.SetFrameSource(std::make_shared<virtualcam::ImageSource>(bgr, 2, 2)); });
    ASSERT_EQ(frame.size(), 320u * 240 * 2);
    // Returns a pointer to the pixel's two bytes; x is even at every call, so the pointer starts a
    // pair and [1] is U, [3] is V.
    const auto pixel = [&](int x, int y) { return &frame[(static_cast<size_t>(y) * 320 + x) * 2]; };
    // Studio-range BT.601: red has V high, blue U high, white Y 235 with neutral chroma.
    EXPECT_GT(pixel(40, 60)[3], 200);
    EXPECT_LT(pixel(200, 60)[3], 60);  // green: V low
    EXPECT_GT(pixel(40, 200)[1], 200);
    // (200, 200) is in the bottom-right quadrant, the white pixel, which reaches the studio-range
    // luma ceiling.
    EXPECT_EQ(pixel(200, 200)[0], 235);
    EXPECT_NEAR(pixel(200, 200)[1], 128, 1);
}

}  // namespace
