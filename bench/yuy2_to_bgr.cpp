// YUY2 to 24-bit BGR: the driver's conversion beside libyuv's fastest public path to 24-bit pixels
// (YUY2ToARGB, then ARGBToRGB24, a row at a time through a one-row buffer), on the same photo-like
// frames in the same run. libyuv rounds a level or two differently, so it is a speed yardstick only.
// The summary at the end gives our median time as a ratio to libyuv's for each size and variant.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_ratio_reporter.h"
#include "bench/yuy2_pictures.h"
#include "driver/image/colour_convert.h"
#include "driver/image/cpu_dispatch.h"

namespace {

constexpr int kSizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};

void Ours(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    image::ForceDispatchIndex(static_cast<int32_t>(state.range(2)));
    if (image::DispatchIndex() != state.range(2)) {
        state.SkipWithError("this processor cannot run the variant");
        return;
    }
    const auto src = bench::PhotoLikeYuy2(width, height);
    std::vector<uint8_t> dst(static_cast<size_t>(width) * height * 3);
    for (auto _ : state) {
        image::ConvertYuy2ToBgr(src.data(), dst.data(), width, height);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

void Libyuv(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto src = bench::PhotoLikeYuy2(width, height);
    std::vector<uint8_t> dst(static_cast<size_t>(width) * height * 3);
    std::vector<uint8_t> argbRow(static_cast<size_t>(width) * 4);
    for (auto _ : state) {
        for (int y = 0; y < height; ++y) {
            libyuv::YUY2ToARGB(&src[static_cast<size_t>(y) * width * 2], width * 2, argbRow.data(), width * 4,
                               width, 1);
            libyuv::ARGBToRGB24(argbRow.data(), width * 4, &dst[static_cast<size_t>(y) * width * 3],
                                width * 3, width, 1);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

void Register() {
    const char* variants[] = {"generic", "sse2", "avx2"};
    for (const auto& s : kSizes) {
        for (int index = 2; index >= 0; --index) {
            benchmark::RegisterBenchmark((std::string("Ours/") + variants[index]).c_str(), Ours)
                ->Args({s[0], s[1], index});
        }
        benchmark::RegisterBenchmark("Libyuv", Libyuv)->Args({s[0], s[1]});
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    bench::PeerRatioReporter reporter("Libyuv", "libyuv");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
