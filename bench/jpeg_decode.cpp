// MJPEG decoding speed: our decoder against libjpeg-turbo's tjDecompress2 (to packed BGR, accurate
// integer IDCT, triangle upsampling), on the same 4:2:2 quality-85 frames with the typical Huffman
// tables, as a camera sends them. The summary lines give our median time as a ratio to libjpeg-turbo's,
// in CPU time (steady on a shared machine) and in wall time.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/peer_ratio_reporter.h"
#include "driver/image/cpu_dispatch.h"
#include "driver/image/jpeg_decoder.h"
#include "tests/driver/image/jpeg_dec_pictures.h"

namespace {

struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

const std::vector<uint8_t>& Frame(int index) {
    static std::vector<uint8_t> frames[3];
    if (frames[index].empty()) {
        const Size s = kSizes[index];
        const auto picture = image::testing::MakePhotoPicture(s.width, s.height, 42);
        frames[index] = image::testing::TjEncode(picture, TJSAMP_422, 85);
    }
    return frames[index];
}

void BM_Ours(benchmark::State& st) {
    const int index = static_cast<int>(st.range(0));
    const auto& jpeg = Frame(index);
    image::testing::Decoder decoder;
    image::SelectDispatchByCpuid();
    std::vector<uint8_t> dst(image::JpegDecodedSize(kSizes[index].width, kSizes[index].height));
    int32_t w = 0, h = 0;
    for (auto _ : st) {
        if (image::DecodeMjpegFrame(static_cast<int32_t>(jpeg.size()), jpeg.data(), dst.data(),
                                    static_cast<uint32_t>(dst.size()), &w, &h, 0, &decoder.state) != 0) {
            st.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_Turbo(benchmark::State& st) {
    const int index = static_cast<int>(st.range(0));
    const auto& jpeg = Frame(index);
    const Size s = kSizes[index];
    tjhandle h = tjInitDecompress();
    std::vector<uint8_t> dst(static_cast<size_t>(s.width) * s.height * 3);
    for (auto _ : st) {
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), dst.data(), s.width, s.width * 3, s.height, TJPF_BGR,
                          0) != 0) {
            st.SkipWithError("tjDecompress2 failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    tjDestroy(h);
}

BENCHMARK(BM_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Turbo)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::PeerRatioReporter reporter("BM_Turbo", "libjpeg-turbo", [](const std::string& index) {
        const Size s = kSizes[std::stoi(index)];
        return std::to_string(s.width) + "x" + std::to_string(s.height);
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
