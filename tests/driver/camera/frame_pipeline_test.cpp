// The frame pipeline through the camera callback table, on a camera context set up as capture start
// leaves it: what each output format delivers for the picture settings, the repeated and snapshot
// frames, the privacy picture, and every failure path.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/camera/camera_callbacks.h"
#include "driver/camera/working_buffers.h"
#include "driver/front/camera_context.h"
#include "driver/image/colour_convert.h"
#include "driver/image/cpu_dispatch.h"
#include "driver/image/privacy_picture.h"
#include "host/frame_lab.h"
#include "platform/nt/standin_gtest.h"

namespace {

using Bytes = std::vector<uint8_t>;
using host::FrameLab;
using host::FrameLabSettings;

// A YUY2 frame whose luma tells where each pixel came from: 3 x + 5 y (mod 256); chroma per group.
Bytes CodedYuy2(int w, int h) {
    // YUY2 carries two bytes per pixel, so a 640 x 480 frame is 614400 bytes.
    Bytes frame(static_cast<size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * w + x) * 2];
            // The cast wraps the luma code modulo 256: x = 100, y = 10 gives 350, stored as 94. A
            // luma value in the output can therefore be traced back to a source position.
            p[0] = static_cast<uint8_t>(3 * x + 5 * y);
            // The second byte of each pixel alternates between chroma kinds. Even pixels get 90 to
            // 139 and odd pixels 160 to 209, and both pixels of a pair share (x / 2 + y) % 50.
            p[1] = static_cast<uint8_t>((x & 1) == 0 ? 90 + (x / 2 + y) % 50 : 160 + (x / 2 + y) % 50);
        }
    }
    return frame;
}

uint8_t Luma(const Bytes& yuy2, int w, int x, int y) {
    // Reads the even byte of the pixel's pair of bytes, which is its luma in YUY2.
    return yuy2[(static_cast<size_t>(y) * w + x) * 2];
}

// A JPEG of a picture whose left half is white and right half black (4:2:2, like a camera's).
Bytes HalfWhiteJpeg(int w, int h) {
    // Zero-filled BGR starts the whole picture black.
    Bytes bgr(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
        // Each row's first w / 2 pixels become white: at w = 640 that is 960 bytes, or 320 pixels.
        std::fill_n(&bgr[static_cast<size_t>(y) * w * 3], w / 2 * 3, 255);
    }
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 makes turbojpeg take rows as w * 3 bytes, packed tightly.
    tjCompress2(handle, bgr.data(), w, 0, h, TJPF_BGR, &jpeg, &size, TJSAMP_422, 85, 0);
    // The bytes are copied out before tjFree releases the library's buffer.
    Bytes out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    return out;
}

// Decodes a delivered JPEG to top-down BGR; empty when it is not one.
Bytes DecodeJpeg(const Bytes& jpeg, int w, int h) {
    tjhandle handle = tjInitDecompress();
    Bytes bgr(static_cast<size_t>(w) * h * 3);
    int width = 0, height = 0, sampling = 0, colour = 0;
    // The header is checked first and the && short-circuits, so tjDecompress2 only writes into the
    // w * h * 3 buffer when the JPEG's size matches.
    const bool ok =
        tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &sampling, &colour) == 0 &&
        width == w && height == h &&
        tjDecompress2(handle, jpeg.data(), jpeg.size(), bgr.data(), w, 0, h, TJPF_BGR, 0) == 0;
    tjDestroy(handle);
    // An empty result lets the tests tell a failed decode apart with ASSERT_FALSE(empty()).
    return ok ? bgr : Bytes();
}

int Mean(const Bytes& bgr, int w, int x0, int y0, int x1, int y1) {
    long sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // Only the green byte (offset 1) of each BGR pixel is summed.
            sum += bgr[(static_cast<size_t>(y) * w + x) * 3 + 1];
        }
    }
    // The rectangle is half-open and the mean uses integer division: columns 0 to 135 over 480
    // rows divide by 65280.
    return static_cast<int>(sum / ((x1 - x0) * (y1 - y0)));
}

class FramePipelineTest : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // The process id keeps the snapshot folder apart from other test processes. The folder is
        // removed first so a leftover file cannot satisfy an exists() check.
        root_ = std::filesystem::temp_directory_path() / ("tova_pipeline_" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
    }
    void TearDown() override {
        // The lab is destroyed before CheckNoLeaks, so its allocations are released by the time
        // they are counted.
        lab_.reset();
        EXPECT_TRUE(ntsim::CheckNoLeaks());
        std::filesystem::remove_all(root_);
        StandinTest::TearDown();
    }

    FrameLab& Lab(const FrameLabSettings& settings) {
        std::string error;
        // Assigning a new lab destroys the previous one, which lets a test rebuild the lab once
        // per case.
        lab_ = FrameLab::Create(settings, &error, root_);
        EXPECT_NE(lab_, nullptr) << error;
        return *lab_;
    }
    CameraState& Camera() { return lab_->context().Device; }

    // Processes a whole raw frame into a read buffer of the format's size.
    Bytes Run(Bytes raw, uint32_t preset = 0xEEEE) {
        const uint32_t received = static_cast<uint32_t>(raw.size());
        // The read buffer is as long as the lab says a frame of its format is.
        return Delivered(raw, received, lab_->FrameLength(), preset);
    }

    Bytes Delivered(Bytes& raw, uint32_t received, uint32_t frameLength, uint32_t preset = 0) {
        // The span is copied into a vector, so the tests compare plain values.
        const std::span<const uint8_t> out = lab_->Process(raw, received, frameLength, preset);
        return Bytes(out.begin(), out.end());
    }

    std::unique_ptr<FrameLab> lab_;
    std::filesystem::path root_;
};

TEST_F(FramePipelineTest, MjpegWithoutAnEditPassesThrough) {
    const Bytes jpeg = HalfWhiteJpeg(640, 480);
    struct Case {
        const char* name;
        int rotation;
        bool hflip, vflip;
    } const cases[] = {
        {"upright", 0, false, false},
        {"a half turn undone by both flips", 2, true, true},
    };
    // Each case gets a fresh lab with its own rotation and flips. Both cases must return the input
    // JPEG byte for byte.
    for (const Case& c : cases) {
        Lab({.width = 640,
             .height = 480,
             .output = host::kOutputMjpg,
             .rotation = c.rotation,
             .hflip = c.hflip,
             .vflip = c.vflip});
        EXPECT_EQ(Run(jpeg), jpeg) << c.name;
    }
}

TEST_F(FramePipelineTest, MjpegWithAQuarterTurnIsDecodedTurnedAndReencoded) {
    Lab({.width = 640, .height = 480, .output = host::kOutputMjpg, .rotation = 1});
    const Bytes out = Run(HalfWhiteJpeg(640, 480));
    ASSERT_GT(out.size(), 20u);
    // A re-encoded frame begins with SOI and then an APP0 segment of length 0x21 (33) tagged AVI1.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10),
              (Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x21, 'A', 'V', 'I', '1'}));
    const Bytes bgr = DecodeJpeg(out, 640, 480);
    ASSERT_FALSE(bgr.empty());
    // Turned clockwise, the white left half is the band's upper half; the band is columns 140 to 499.
    EXPECT_LT(Mean(bgr, 640, 0, 0, 136, 480), 8);
    EXPECT_LT(Mean(bgr, 640, 504, 0, 640, 480), 8);
    EXPECT_GT(Mean(bgr, 640, 144, 0, 496, 236), 245);
    EXPECT_LT(Mean(bgr, 640, 144, 244, 496, 480), 10);
    // The camera records the size of the frame it delivered.
    EXPECT_EQ(Camera().LastFrameBytes, out.size());
}

// The encoder reads a plain half turn point-reflected instead of the picture being turned first; a
// pending snapshot takes the turned picture, and the frame is the same either way.
TEST_F(FramePipelineTest, AHalfTurnLeftToTheEncoderIsTheTurnedPicture) {
    const Bytes jpeg = HalfWhiteJpeg(320, 240);
    Lab({.width = 320, .height = 240, .output = host::kOutputMjpg, .rotation = 2});
    const Bytes byEncoder = Run(jpeg);
    // A pending snapshot makes the pipeline turn the picture itself before encoding.
    Lab({.width = 320, .height = 240, .output = host::kOutputMjpg, .rotation = 2, .snapshot = true});
    const Bytes turnedFirst = Run(jpeg);
    EXPECT_TRUE(std::filesystem::exists(FrameLab::SnapshotPath(root_)));
    // Both routes must give identical bytes.
    EXPECT_EQ(byEncoder, turnedFirst);
    const Bytes bgr = DecodeJpeg(byEncoder, 320, 240);
    ASSERT_FALSE(bgr.empty());
    EXPECT_LT(Mean(bgr, 320, 0, 0, 156, 240), 8);  // the white left half is now on the right
    // Columns 156 to 163 are skipped on both sides of the white/black edge at 160.
    EXPECT_GT(Mean(bgr, 320, 164, 0, 320, 240), 245);
}

TEST_F(FramePipelineTest, ZoomCutsACentredWindowThatPanMovesAndClamps) {
    struct Case {
        const char* name;
        int pan, tilt;
        LONG left, top;
    } const cases[] = {
        {"centred", 0, 0, 160, 120},
        {"panned past the edge", 32, 0, 320, 120},
        {"tilted half way down", 0, 8, 160, 180},
    };
    const Bytes raw = CodedYuy2(640, 480);
    for (const Case& c : cases) {
        Lab({.width = 640,
             .height = 480,
             .output = host::kOutputYuy2,
             .zoom = 20,
             .pan = c.pan,
             .tilt = c.tilt});
        const Bytes out = Run(raw);
        // Zooming keeps the frame size; the window is scaled back up to 640 x 480.
        ASSERT_EQ(out.size(), raw.size()) << c.name;
        const ZoomWindow& zoom = Camera().Zoom;
        EXPECT_EQ(zoom.Width, 320) << c.name;
        EXPECT_EQ(zoom.Height, 240) << c.name;
        EXPECT_EQ(zoom.Left, c.left) << c.name;
        EXPECT_EQ(zoom.Top, c.top) << c.name;
        for (int y = 0; y < 480; y += 7) {
            for (int x = 0; x < 640; x += 5) {
                // Each output pixel must come from the window at left + x / 2, top + y / 2. In the
                // centred case, output (10, 14) comes from source (165, 127). Strides of 7 and 5
                // sample a grid of pixels rather than every one.
                ASSERT_EQ(Luma(out, 640, x, y), Luma(raw, 640, c.left + x / 2, c.top + y / 2))
                    << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(FramePipelineTest, ZoomWithFaceZoomOffOrAtTenIsNoZoom) {
    const Bytes raw = CodedYuy2(640, 480);
    // Zoom 20 with face zoom off, and zoom 10 with face zoom on, must both return the raw frame
    // untouched.
    for (const auto& [zoom, face] : {std::pair{20, 0}, std::pair{10, 1}}) {
        Lab({.width = 640, .height = 480, .output = host::kOutputYuy2, .zoom = zoom, .faceZoom = face});
        EXPECT_EQ(Run(raw), raw) << zoom << " " << face;
    }
}

// The flips undo the half turn on both uncompressed branches, although they act after the rotation
// on the 24-bit branch and before it on the YUY2 branch.
TEST_F(FramePipelineTest, BothFlipsUndoAHalfTurnOnEveryUncompressedOutput) {
    const Bytes raw = CodedYuy2(320, 240);
    for (const uint32_t output : {host::kOutputRgb24, host::kOutputYuy2}) {
        Lab({.width = 320, .height = 240, .output = output});
        // The reference is an upright frame from a fresh lab of the same output.
        const Bytes upright = Run(raw);
        Lab({.width = 320, .height = 240, .output = output, .rotation = 2, .hflip = true, .vflip = true});
        EXPECT_EQ(Run(raw), upright) << output;
    }
}

TEST_F(FramePipelineTest, RgbOutputIsABottomUpBitmapOfTheConvertedFrame) {
    Lab({.width = 4, .height = 2, .output = host::kOutputRgb24});
    // Row 0 black and white, row 1 the studio-range red of the conversion's own edge case.
    const Bytes raw = {16, 128, 235, 128, 16, 128, 235, 128, 81, 90, 81, 240, 81, 90, 81, 240};
    const Bytes out = Run(raw);
    // Bytes are BGR, so 0, 0, 255 is full red. A 4 x 2 frame gives 24 bytes.
    const Bytes want = {0, 0, 255, 0,   0,   255, 0, 0, 255, 0,   0,   255,  // the bottom row comes first
                        0, 0, 0,   255, 255, 255, 0, 0, 0,   255, 255, 255};
    EXPECT_EQ(out, want);
}

TEST_F(FramePipelineTest, AStillMarkedFrameRepeatsThePreviousCaptureFrame) {
    for (const uint32_t output : {host::kOutputRgb24, host::kOutputYuy2}) {
        Lab({.width = 320, .height = 240, .output = output});
        const Bytes first = Run(CodedYuy2(320, 240));
        Camera().RepeatLastFrame = 1;  // as packet processing sets it for a still-marked frame
        // A uniform frame of 77, unlike the coded one, shows whether the repeat took the new input
        // or the kept frame.
        Bytes other(320 * 240 * 2, 77);
        EXPECT_EQ(Run(other), first) << output;
        // The repeat flag is consumed by one frame, so the following frame is processed normally.
        EXPECT_EQ(Camera().RepeatLastFrame, 0);
        EXPECT_NE(Run(other), first) << output;
    }
}

TEST_F(FramePipelineTest, TheStillStreamNeitherRepeatsNorKeepsFrames) {
    Lab({.width = 320, .height = 240, .output = host::kOutputYuy2, .still = true});
    Camera().RepeatLastFrame = 1;
    // A marker in the last-frame buffer shows whether a still-stream frame overwrote it.
    std::memcpy(Camera().WorkBuffers[kLastFrameBuffer], "kept", 4);
    const Bytes raw = CodedYuy2(320, 240);
    EXPECT_EQ(Run(raw), raw);
    // The flag is neither acted on nor cleared while the still stream is open.
    EXPECT_EQ(Camera().RepeatLastFrame, 1);
    EXPECT_EQ(std::memcmp(Camera().WorkBuffers[kLastFrameBuffer], "kept", 4), 0);
}

TEST_F(FramePipelineTest, ASnapshotIsSavedOnceAndTheNextFrameRepeatsIt) {
    Lab({.width = 320, .height = 240, .output = host::kOutputRgb24, .snapshot = true});
    const Bytes first = Run(CodedYuy2(320, 240));
    const std::filesystem::path file = FrameLab::SnapshotPath(root_);
    ASSERT_TRUE(std::filesystem::exists(file));
    // The file is 54 header bytes plus the delivered bitmap: 14 bytes of BMP file header and 40 of
    // info header, then 320 * 240 * 3 = 230400 bytes.
    EXPECT_EQ(std::filesystem::file_size(file), 54u + first.size());
    EXPECT_EQ(Camera().SnapshotRequest, 0);
    // The file is removed so that the check after the next frame shows no second save.
    std::filesystem::remove(file);
    // The frame after the snapshot repeats the saved picture, whatever its input.
    EXPECT_EQ(Run(Bytes(320 * 240 * 2, 77)), first);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FramePipelineTest, ASnapshotRequestWhileTheStillStreamIsOpenIsDropped) {
    Lab({.width = 320, .height = 240, .output = host::kOutputRgb24, .still = true, .snapshot = true});
    Run(CodedYuy2(320, 240));
    EXPECT_FALSE(std::filesystem::exists(FrameLab::SnapshotPath(root_)));
    // The request is cleared, and no repeat is armed, even though nothing was saved.
    EXPECT_EQ(Camera().SnapshotRequest, 0);
    EXPECT_EQ(Camera().RepeatLastFrame, 0);
}

TEST_F(FramePipelineTest, PrivacyPaintsThePictogramOnGrey) {
    Lab({.width = 320, .height = 240, .output = host::kOutputYuy2, .privacy = true});
    const Bytes out = Run(CodedYuy2(320, 240));
    size_t white = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // In YUY2 the even bytes are luma. Pictogram pixels have luma 255; every other byte, all
        // chroma included, must be 128.
        if (i % 2 == 0 && out[i] == 255) {
            ++white;
        } else {
            ASSERT_EQ(out[i], 128) << i;
        }
    }
    // The white count pins the pictogram's shape at 320 x 240.
    EXPECT_EQ(white, 3713u);
}

TEST_F(FramePipelineTest, PrivacyAtAHeightWithoutATableIsUniformlyGrey) {
    Lab({.width = 1024, .height = 768, .output = host::kOutputRgb24, .privacy = true});
    // At 1024 x 768 every byte of the 24-bit output is 128.
    EXPECT_EQ(Run(CodedYuy2(1024, 768)), Bytes(1024 * 768 * 3, 128));
}

TEST_F(FramePipelineTest, PrivacyOnMjpegReencodesAGreyPicture) {
    Lab({.width = 640, .height = 480, .output = host::kOutputMjpg, .privacy = true});
    const Bytes bgr = DecodeJpeg(Run(HalfWhiteJpeg(640, 480)), 640, 480);
    ASSERT_FALSE(bgr.empty());
    // The input's left quarter was white; within 2 of 128 allows for JPEG rounding of the grey.
    EXPECT_NEAR(Mean(bgr, 640, 0, 0, 160, 480), 128, 2);
}

TEST_F(FramePipelineTest, AnUndecodableMjpegFrameShowsTheWorkingPictureOrZeros) {
    Bytes broken = HalfWhiteJpeg(320, 240);
    broken.resize(200);  // cut inside the headers
    for (const bool still : {false, true}) {
        Lab({.width = 320, .height = 240, .output = host::kOutputMjpg, .rotation = 1, .still = still});
        // The scratch buffer is filled with 0x5A so the output shows whether the frame came from
        // it.
        std::memset(Camera().WorkBuffers[kImageScratch], 0x5A, Camera().WorkBufferBytes[kImageScratch]);
        const Bytes out = Run(broken);
        // The capture stream shows the scratch picture while the still stream shows zeros, in each
        // case filling the whole read buffer.
        EXPECT_EQ(out, Bytes(lab_->FrameLength(), still ? 0 : 0x5A)) << still;
        // A failed frame records no delivered size.
        EXPECT_EQ(Camera().LastFrameBytes, 0u);
    }
}

TEST_F(FramePipelineTest, AFrameThatDoesNotFitTheReadBufferIsCutOrRefused) {
    Lab({.width = 320, .height = 240, .output = host::kOutputMjpg});
    Bytes big = HalfWhiteJpeg(320, 240);
    big.resize(320 * 240 * 4, 0);  // trailing bytes past EOI, as a camera may send
    Bytes raw = big;
    // A read buffer of 1000 bytes gets the first 1000 bytes of the 307200-byte MJPEG frame.
    const Bytes out = Delivered(raw, static_cast<uint32_t>(raw.size()), 1000);
    EXPECT_EQ(out, Bytes(big.begin(), big.begin() + 1000));

    Lab({.width = 320, .height = 240, .output = host::kOutputRgb24});
    raw = CodedYuy2(320, 240);
    // 24-bit output needs 320 * 240 * 3 = 230400 bytes; a buffer one byte short yields nothing.
    EXPECT_TRUE(Delivered(raw, static_cast<uint32_t>(raw.size()), 320 * 240 * 3 - 1, 5).empty());
    raw.resize(raw.size() - 1);  // a raw buffer too short for the format
    // 153599 raw bytes are one short of the 153600 a YUY2 frame needs, so nothing is delivered.
    EXPECT_TRUE(Delivered(raw, static_cast<uint32_t>(raw.size()), 320 * 240 * 3, 5).empty());
}

TEST_F(FramePipelineTest, ACancelledReadIsNoFrame) {
    Lab({.width = 320, .height = 240, .output = host::kOutputRgb24});
    ULONG returned = 7;
    // The callback is entered at DISPATCH_LEVEL for the length of the scope.
    ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
    uint8_t frameContext[12] = {};
    // No buffers and zero lengths stand for a cancelled read; the callback must still succeed.
    EXPECT_EQ(CameraCallbacks.ProcessRawVideoFrame(nullptr, &lab_->context(), frameContext, nullptr, 0,
                                                   nullptr, 0, 0, &returned, 0, 0),
              STATUS_SUCCESS);
    // The returned length keeps its 7, so the callback wrote nothing.
    EXPECT_EQ(returned, 7u);
}

// Every allocation of the decode path fails once in turn: the frame fails as an undecodable one and
// nothing is left behind.
TEST_F(FramePipelineTest, EveryDecoderAllocationCanFailWithoutALeak) {
    Lab({.width = 320, .height = 240, .output = host::kOutputMjpg, .rotation = 2});
    const Bytes jpeg = HalfWhiteJpeg(320, 240);
    // The outstanding count is taken before any frame, as the baseline every failure must return
    // to.
    const size_t before = ntsim::OutstandingCount();
    const Bytes good = Run(jpeg);
    ASSERT_GT(good.size(), 100u);
    const uint64_t perFrame = ntsim::AllocationCount();
    // The second run is the one counted, so the loop covers the allocations of a frame after the
    // first.
    Run(jpeg);
    const uint64_t allocations = ntsim::AllocationCount() - perFrame;
    ASSERT_GT(allocations, 0u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        ntsim::FailNthAllocation(n);
        // A failed allocation makes the frame undecodable, but a full read buffer is still
        // delivered.
        EXPECT_EQ(Run(jpeg).size(), lab_->FrameLength()) << n;
        // The failure count grows by one per pass, which shows the n-th allocation was reached and
        // refused.
        EXPECT_EQ(ntsim::FailedAllocationCount(), n) << n;
        EXPECT_EQ(ntsim::OutstandingCount(), before) << n;
    }
    ntsim::ClearAllocationFailures();
    // With failures cleared, frames match the good one again.
    EXPECT_EQ(Run(jpeg), good);
}

// The AVX2 variants run only inside a saved extended state; when the save fails the frame comes out the
// same from the other variants, and none of the AVX2 ones runs.
TEST_F(FramePipelineTest, AvxVariantsRunOnlyInsideASavedExtendedState) {
    // Dispatch index 2 is the AVX2 level.
    if (image::MaxSupportedDispatchIndex() < 2) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    const Bytes jpeg = HalfWhiteJpeg(640, 480);
    const Bytes yuy2 = CodedYuy2(640, 480);
    struct Case {
        const char* name;
        FrameLabSettings settings;
        const Bytes* raw;
    } const cases[] = {
        {"MJPEG decoded, turned and re-encoded",
         {.width = 640, .height = 480, .output = host::kOutputMjpg, .rotation = 1},
         &jpeg},
        {"RGB converted and mirrored", {.width = 640, .height = 480, .hflip = true}, &yuy2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frames[2];
        for (const bool saveFails : {false, true}) {
            // The simulator is reset each pass, so the counts below belong to that pass alone.
            ntsim::Reset();
            ntsim::FailExtendedStateSaves(saveFails);
            // The AVX2 index is forced before the lab is built, so the frame would pick the AVX2
            // variants.
            image::ForceDispatchIndex(2);
            Lab(c.settings);
            frames[saveFails] = Run(*c.raw);
            const ntsim::ExtendedStateCounts counts = ntsim::ExtendedStateStats();
            // One save and its matching restore cover the frame; a failed save is neither counted
            // as a save nor restored.
            EXPECT_EQ(counts.saves, saveFails ? 0u : 1u);
            EXPECT_EQ(counts.restores, counts.saves);
            EXPECT_EQ(counts.failedSaves, saveFails ? 1u : 0u);
            if (saveFails) {
                EXPECT_EQ(counts.avx2Entries, 0u);
            } else {
                EXPECT_GT(counts.avx2Entries, 0u);
            }
            EXPECT_EQ(image::DispatchIndex(), 2) << "the index is held off for the frame only";
            lab_.reset();
        }
        EXPECT_FALSE(frames[0].empty());
        // The frame must be identical whether or not the AVX2 code ran.
        EXPECT_EQ(frames[0], frames[1]);
    }
    EXPECT_EQ(ntsim::ViolationCount(), 0u);
    // The index goes back to 0 so later tests are not run with AVX2 forced.
    image::ForceDispatchIndex(0);
}

TEST_F(FramePipelineTest, ImageCodeEnteredWithoutASavedStateIsReported) {
    if (image::MaxSupportedDispatchIndex() < 2) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    Lab({.width = 64, .height = 8});
    image::ForceDispatchIndex(2);
    const Bytes yuy2 = CodedYuy2(64, 8);
    Bytes bgr(64 * 8 * 3);
    {
        // Exactly one extended-state violation is expected inside this scope.
        ntsim::ExpectViolation unsaved(ntsim::Check::kExtendedState);
        const ntsim::RoutineReturnCheck driverRoutine("frame job", nullptr);
        // The conversion is called directly at index 2, with no saved state around it.
        image::ConvertYuy2ToBgr(yuy2.data(), bgr.data(), 64, 8);
        EXPECT_EQ(unsaved.Count(), 1u);
    }
    // The index is restored before the violation's message is read.
    image::ForceDispatchIndex(0);
    const std::string message = ntsim::Violations().back().message;
    EXPECT_NE(message.find("ConvertYuy2ToBgr entered AVX2 code"), std::string::npos) << message;
}

}  // namespace
