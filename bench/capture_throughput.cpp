// Unpaced capture through the host capture API: the virtual camera renders and sends its frames as fast
// as the bus stand-in runs them, the driver assembles and delivers them, and the application reads them,
// all in this process. Each iteration reads a batch of frames from a running pin, beside the cheapest
// thing that could stand in for the whole chain, on the camera's own frames of the same size, in the
// same run:
//   CaptureMjpeg   1280x720 MJPEG, passed through     vs  Memcpy: one copy of each of those frames
//   CaptureRgb24   640x480 YUY2 converted to RGB24     vs  Libyuv: YUY2ToARGB + ARGBToRGB24 of them
// Times are for a batch; CPU time is the whole process's (every stand-in thread), so "cpu_us/frame"
// is what a frame costs on one core and "fps_one_core" the rate that allows. The summary gives each
// capture's time as a ratio to its peer's.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio_reporter.h"
#include "host/camera_host.h"
#include "host/capture.h"
#include "virtualcam/frame_renderer.h"
#include "virtualcam/profile.h"

namespace {

constexpr int kFramesPerBatch = 100;
constexpr int kFps = 30;  // the committed frame interval, which also sets the scene's time per frame

int Width(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}
int Height(const benchmark::State& state) {
    return static_cast<int>(state.range(1));
}
int Frames(const benchmark::State& state) {
    return static_cast<int>(state.range(2));
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Frames a second of real time, and the process's CPU time a frame, over the timed loop.
class Tally {
public:
    Tally() : real_(std::chrono::steady_clock::now()), cpu_(ProcessCpuSeconds()) {}
    void Report(benchmark::State& state, int64_t frames) const {
        const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_).count();
        const double cpu = ProcessCpuSeconds() - cpu_;
        if (frames > 0 && real > 0 && cpu > 0) {
            state.counters["fps"] = static_cast<double>(frames) / real;
            state.counters["cpu_us/frame"] = cpu * 1e6 / static_cast<double>(frames);
            state.counters["fps_one_core"] = static_cast<double>(frames) / cpu;
        }
    }

private:
    std::chrono::steady_clock::time_point real_;
    double cpu_;
};

void Capture(benchmark::State& state, host::PixelFormat format) {
    host::CameraHostOptions options;
    options.paced = false;
    std::string error;
    std::unique_ptr<host::CameraHost> camera = host::CameraHost::Open(options, &error);
    if (camera == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::CaptureRequest request;
    request.format = format;
    request.width = Width(state);
    request.height = Height(state);
    request.fps = kFps;
    std::unique_ptr<host::CaptureSession> session = host::CaptureSession::Open(*camera, request, &error);
    host::CapturedFrame frame;
    // One frame outside the timing: the pipe is running and the camera's scene is drawn.
    if (session == nullptr || !session->Run(&error) ||
        !session->Next(&frame, std::chrono::seconds(10), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    int64_t frames = 0;
    const Tally tally;
    for (auto _ : state) {
        for (int i = 0; i < Frames(state); ++i) {
            if (!session->Next(&frame, std::chrono::seconds(10), &error)) {
                state.SkipWithError(error.c_str());
                break;
            }
            benchmark::DoNotOptimize(frame.data.data());
        }
        frames += Frames(state);
    }
    tally.Report(state, frames);
    state.counters["bytes"] = static_cast<double>(frame.data.size());
    session.reset();
    if (!camera->Close(&error)) {
        state.SkipWithError(error.c_str());
    }
}

void CaptureMjpeg(benchmark::State& state) {
    Capture(state, host::PixelFormat::kMjpg);
}

void CaptureRgb24(benchmark::State& state) {
    Capture(state, host::PixelFormat::kRgb24);
}

// The camera's frames of a batch, as it renders them for a pin running at kFps.
std::vector<std::vector<uint8_t>> CameraFrames(virtualcam::FormatKind kind, int width, int height,
                                               int count) {
    const virtualcam::Profile profile = virtualcam::DefaultProfile();
    virtualcam::FrameRenderer renderer(profile.behaviour.jpegQuality, profile.behaviour.mjpegOmitHuffman);
    std::vector<std::vector<uint8_t>> frames(count);
    for (int i = 0; i < count; ++i) {
        renderer.Render(kind, width, height, static_cast<uint64_t>(i) * (10000000 / kFps), {}, 0, frames[i]);
    }
    return frames;
}

void Memcpy(benchmark::State& state) {
    const auto frames =
        CameraFrames(virtualcam::FormatKind::kMjpeg, Width(state), Height(state), Frames(state));
    std::vector<uint8_t> to(static_cast<size_t>(Width(state)) * Height(state) * 2);
    const Tally tally;
    for (auto _ : state) {
        for (const auto& from : frames) {
            std::memcpy(to.data(), from.data(), from.size());
            benchmark::ClobberMemory();
        }
    }
    tally.Report(state, state.iterations() * Frames(state));
}

void Libyuv(benchmark::State& state) {
    const int width = Width(state), height = Height(state);
    const auto frames = CameraFrames(virtualcam::FormatKind::kUncompressed, width, height, Frames(state));
    std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4),
        rgb(static_cast<size_t>(width) * height * 3);
    const Tally tally;
    for (auto _ : state) {
        for (const auto& yuy2 : frames) {
            libyuv::YUY2ToARGB(yuy2.data(), width * 2, argb.data(), width * 4, width, height);
            libyuv::ARGBToRGB24(argb.data(), width * 4, rgb.data(), width * 3, width, height);
            benchmark::ClobberMemory();
        }
    }
    tally.Report(state, state.iterations() * Frames(state));
}

void Register() {
    const auto add = [](const char* name, void (*fn)(benchmark::State&), int width, int height) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({width, height, kFramesPerBatch})
            ->MeasureProcessCPUTime()
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    add("CaptureMjpeg", CaptureMjpeg, 1280, 720);
    add("Memcpy", Memcpy, 1280, 720);
    add("CaptureRgb24", CaptureRgb24, 640, 480);
    add("Libyuv", Libyuv, 640, 480);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    bench::PeerRatioReporter reporter(
        bench::PeerRatioReporter::Pairs{{"CaptureMjpeg", "Memcpy"}, {"CaptureRgb24", "Libyuv"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
