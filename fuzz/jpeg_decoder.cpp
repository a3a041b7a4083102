// Feeds camera frames to the MJPEG decoder. The first byte chooses the set-up (typical tables
// preloaded or the frame's own, and the destination's capacity); the rest is the frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/image/jpeg_decoder.h"

namespace {

struct Heap {
    int live = 0;
    static void* Allocate(void* context, uint32_t bytes) {
        ++static_cast<Heap*>(context)->live;
        return std::malloc(bytes);
    }
    static void Release(void* context, void* block) {
        --static_cast<Heap*>(context)->live;
        std::free(block);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t setup = data[0];
    Heap heap;
    image::JpegDecoderState state{};
    image::SetJpegDecoderMemory(&state, image::JpegDecoderMemory{&Heap::Allocate, &Heap::Release, &heap});
    if (setup & 1) {
        image::LoadStandardHuffmanTables(&state);
    }
    // 16 KiB to 1 MiB, allocated exactly so that a write past the capacity is caught.
    std::vector<uint8_t> destination(size_t{1} << (14 + (setup >> 1) % 7));
    int32_t width = 0, height = 0;
    const int rc =
        image::DecodeMjpegFrame(static_cast<int32_t>(size - 1), data + 1, destination.data(),
                                static_cast<uint32_t>(destination.size()), &width, &height, 0, &state);
    if (rc == 0 &&
        (width <= 0 || height <= 0 || image::JpegDecodedSize(width, height) > destination.size())) {
        std::abort();
    }
    image::ReleaseHuffmanTables(&state);
    if (heap.live != 0) {
        std::abort();  // a per-frame buffer or table outlived its frame
    }
    return 0;
}
