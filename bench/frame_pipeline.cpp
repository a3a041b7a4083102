// The frame pipeline as the class layer calls it (ProcessRawVideoFrame on a camera context set up as
// capture start leaves it), each path beside the cheapest thing that could stand in for it, in the same
// run and on the same frames:
//   MjpegPassThrough   the camera's MJPEG frame delivered untouched   vs  Memcpy of the frame's bytes
//   MjpegHalfTurn      rotation 2, no flips: decode, turn, re-encode  vs  libjpeg-turbo decode + encode
//   Yuy2ToRgbZoom20    YUY2 to 24-bit with zoom 20 (crop and scale)   vs  libyuv: YUY2ToARGB of the
//                      window, ARGBScale (nearest) to the frame, ARGBToRGB24
//   Yuy2Flips          YUY2 with both flips                           vs  Memcpy of the frame's bytes
// The summary at the end gives each path's median time as a ratio to its peer's, per frame size.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio_reporter.h"
#include "bench/yuy2_pictures.h"
#include "host/frame_lab.h"
#include "tests/driver/image/jpeg_dec_pictures.h"

namespace {

constexpr int kSizes[][2] = {{640, 480}, {1280, 720}};

// A camera's MJPEG frame: a photo-like picture, 4:2:2, the quality cameras commonly use.
std::vector<uint8_t> CameraJpeg(int width, int height) {
    const auto picture = image::testing::MakePhotoPicture(width, height, 3);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, picture.bgr.data(), width, 0, height, TJPF_BGR, &jpeg, &size, TJSAMP_422, 85, 0);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// Runs the driver's pipeline on `raw` for every iteration. The raw buffer is restored from `frame`
// outside the timing when the path works in it (zoom and privacy on YUY2 output write the raw frame).
void RunPipeline(benchmark::State& state, const host::FrameLabSettings& settings,
                 const std::vector<uint8_t>& frame, bool restoreRaw) {
    std::string error;
    auto lab = host::FrameLab::Create(settings, &error);
    if (lab == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<uint8_t> raw = frame;
    const auto received = static_cast<uint32_t>(frame.size());
    size_t delivered = 0;
    for (auto _ : state) {
        if (restoreRaw) {
            state.PauseTiming();
            std::memcpy(raw.data(), frame.data(), frame.size());
            state.ResumeTiming();
        }
        delivered = lab->Process(raw, received, lab->FrameLength()).size();
        benchmark::ClobberMemory();
    }
    if (delivered <= 1) {
        state.SkipWithError("the pipeline delivered no frame");
    }
    state.counters["bytes"] = static_cast<double>(delivered);
}

int Width(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}
int Height(const benchmark::State& state) {
    return static_cast<int>(state.range(1));
}

void MjpegPassThrough(benchmark::State& state) {
    RunPipeline(state, {.width = Width(state), .height = Height(state), .output = host::kOutputMjpg},
                CameraJpeg(Width(state), Height(state)), false);
}

void MjpegHalfTurn(benchmark::State& state) {
    RunPipeline(state,
                {.width = Width(state), .height = Height(state), .output = host::kOutputMjpg, .rotation = 2},
                CameraJpeg(Width(state), Height(state)), false);
}

void Yuy2ToRgbZoom20(benchmark::State& state) {
    RunPipeline(state,
                {.width = Width(state), .height = Height(state), .output = host::kOutputRgb24, .zoom = 20},
                bench::PhotoLikeYuy2(Width(state), Height(state)), false);
}

void Yuy2Flips(benchmark::State& state) {
    RunPipeline(state,
                {.width = Width(state),
                 .height = Height(state),
                 .output = host::kOutputYuy2,
                 .hflip = true,
                 .vflip = true},
                bench::PhotoLikeYuy2(Width(state), Height(state)), false);
}

// The copy of a frame of the size the paths compared with it deliver: range(2) bytes a pixel, or the
// MJPEG frame's own length when it is 0.
void Memcpy(benchmark::State& state) {
    const size_t bytes = state.range(2) != 0 ? static_cast<size_t>(Width(state)) * Height(state) *
                                                   static_cast<size_t>(state.range(2))
                                             : CameraJpeg(Width(state), Height(state)).size();
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void TurboDecodeEncode(benchmark::State& state) {
    const int width = Width(state), height = Height(state);
    const auto jpeg = CameraJpeg(width, height);
    tjhandle decoder = tjInitDecompress();
    tjhandle encoder = tjInitCompress();
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    std::vector<uint8_t> out(tjBufSize(width, height, TJSAMP_422));
    unsigned long length = 0;
    for (auto _ : state) {
        unsigned char* dst = out.data();
        length = out.size();
        if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), bgr.data(), width, 0, height, TJPF_BGR, 0) !=
                0 ||
            tjCompress2(encoder, bgr.data(), width, 0, height, TJPF_BGR, &dst, &length, TJSAMP_422, 65,
                        TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError("libjpeg-turbo failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    tjDestroy(decoder);
    tjDestroy(encoder);
    state.counters["bytes"] = static_cast<double>(length);
}

void LibyuvZoom20(benchmark::State& state) {
    const int width = Width(state), height = Height(state);
    const auto frame = bench::PhotoLikeYuy2(width, height);
    const int w = width / 2, h = height / 2, left = width / 4 & ~1, top = height / 4;
    std::vector<uint8_t> window(static_cast<size_t>(w) * h * 4),
        argb(static_cast<size_t>(width) * height * 4), rgb(static_cast<size_t>(width) * height * 3);
    const uint8_t* origin = frame.data() + (static_cast<size_t>(top) * width + left) * 2;
    for (auto _ : state) {
        libyuv::YUY2ToARGB(origin, width * 2, window.data(), w * 4, w, h);
        libyuv::ARGBScale(window.data(), w * 4, w, h, argb.data(), width * 4, width, height,
                          libyuv::kFilterNone);
        libyuv::ARGBToRGB24(argb.data(), width * 4, rgb.data(), width * 3, width, height);
        benchmark::ClobberMemory();
    }
}

void Register() {
    for (const auto& s : kSizes) {
        const auto add = [&](const char* name, void (*fn)(benchmark::State&), int64_t bytesPerPixel = -1) {
            auto* b = benchmark::RegisterBenchmark(name, fn);
            if (bytesPerPixel >= 0) {
                b->Args({s[0], s[1], bytesPerPixel});
            } else {
                b->Args({s[0], s[1]});
            }
            b->Unit(benchmark::kMicrosecond);
        };
        add("MjpegPassThrough", MjpegPassThrough);
        add("Memcpy/mjpeg", Memcpy, 0);
        add("MjpegHalfTurn", MjpegHalfTurn);
        add("TurboDecodeEncode", TurboDecodeEncode);
        add("Yuy2ToRgbZoom20", Yuy2ToRgbZoom20);
        add("LibyuvZoom20", LibyuvZoom20);
        add("Yuy2Flips", Yuy2Flips);
        add("Memcpy/yuy2", Memcpy, 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    bench::PeerRatioReporter reporter({{"MjpegPassThrough", "Memcpy/mjpeg"},
                                       {"MjpegHalfTurn", "TurboDecodeEncode"},
                                       {"Yuy2ToRgbZoom20", "LibyuvZoom20"},
                                       {"Yuy2Flips", "Memcpy/yuy2"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
