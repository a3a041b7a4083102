// The MJPEG frame encoder beside libjpeg-turbo (tjCompress2 from packed BGR, 4:2:2, quality 65, its
// default accurate integer DCT) on the same photo-like pictures in the same run. libjpeg-turbo also
// writes JFIF and DHT segments, a few hundred bytes that do not matter at these sizes.
// The summary at the end gives our median time as a ratio to libjpeg-turbo's for each size and variant.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/peer_ratio_reporter.h"
#include "driver/image/cpu_dispatch.h"
#include "driver/image/jpeg_encoder.h"
#include "tests/driver/image/jpeg_enc_pictures.h"

namespace {

constexpr int kSizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}};

void Ours(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto picture = jpeg_enc_test::MakePhotoPicture(width, height, 1);
    // The pipeline's output limit: two bytes a pixel.
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
    uint32_t length = 0;
    // The first frame picks the variants by CPUID; the forced index holds from then on.
    image::EncodeJpegPicture(picture.data(), width, height, frame.data(), static_cast<int32_t>(frame.size()),
                             &length);
    image::ForceDispatchIndex(static_cast<int32_t>(state.range(2)));
    if (image::DispatchIndex() != state.range(2)) {
        state.SkipWithError("this processor cannot run the variant");
        return;
    }
    for (auto _ : state) {
        if (image::EncodeJpegPicture(picture.data(), width, height, frame.data(),
                                     static_cast<int32_t>(frame.size()), &length) != 0) {
            state.SkipWithError("encoding failed");
            return;
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * width * height);
    state.counters["bytes"] = length;
}

void TurboJpeg(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const auto picture = jpeg_enc_test::MakePhotoPicture(width, height, 1);
    tjhandle tj = tjInitCompress();
    std::vector<uint8_t> frame(tjBufSize(width, height, TJSAMP_422));
    unsigned long length = 0;
    for (auto _ : state) {
        unsigned char* out = frame.data();
        length = frame.size();
        if (tjCompress2(tj, picture.data(), width, 0, height, TJPF_BGR, &out, &length, TJSAMP_422, 65,
                        TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError(tjGetErrorStr2(tj));
            break;
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    tjDestroy(tj);
    state.SetItemsProcessed(state.iterations() * width * height);
    state.counters["bytes"] = static_cast<double>(length);
}

void Register() {
    const char* variants[] = {"generic", "sse2", "avx2"};
    for (const auto& s : kSizes) {
        for (int index = 2; index >= 0; --index) {
            benchmark::RegisterBenchmark((std::string("Ours/") + variants[index]).c_str(), Ours)
                ->Args({s[0], s[1], index})
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("TurboJpeg", TurboJpeg)
            ->Args({s[0], s[1]})
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    bench::PeerRatioReporter reporter("TurboJpeg", "libjpeg-turbo");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    image::SelectDispatchByCpuid();
    return 0;
}
