// Feeds the encoder pictures of any size with any output capacity, and the Huffman primitives any
// code-length counts and coefficients: nothing may be written past a capacity, and a frame that is
// reported written must end with EOI inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/image/jpeg_encoder.h"
#include "driver/image/jpeg_huffman_encode.h"

namespace {

// Fills the slack past the stated capacity; any changed slack byte means a write beyond the
// capacity.
constexpr uint8_t kCanary = 0xA5;

void FuzzFrame(const uint8_t* data, size_t size) {
    // Width 1..96 and height 1..64; the capacity below is 1..12000, e.g. bytes 0xFF 0xFF give
    // 65535 % 12000 + 1 = 5536.
    const int32_t width = 1 + data[0] % 96, height = 1 + data[1] % 64;
    const int32_t capacity = 1 + (data[2] | data[3] << 8) % 12000;
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < picture.size(); ++i) {
        // Cycles through the bytes from data[4] on, e.g. ten input bytes repeat six values.
        picture[i] = size > 4 ? data[4 + i % (size - 4)] : 0;
    }
    std::vector<uint8_t> out(static_cast<size_t>(capacity) + 64, kCanary);
    uint32_t length = 0;
    const int status = image::EncodeJpegPicture(picture.data(), width, height, out.data(), capacity, &length);
    for (size_t i = static_cast<size_t>(capacity); i < out.size(); ++i) {
        if (out[i] != kCanary) {
            abort();
        }
    }
    // The length >= 4 test also keeps out[length - 2] inside the buffer; FF D9 is the EOI marker.
    if (status == 0 && (length > static_cast<uint32_t>(capacity) || length < 4 || out[length - 2] != 0xFF ||
                        out[length - 1] != 0xD9)) {
        abort();
    }
}

void FuzzHuffman(const uint8_t* data, size_t size) {
    // Sixteen count bytes, the capacity byte data[16], and 128 bytes for 64 coefficients.
    if (size < 16 + 1 + 128) {
        return;
    }
    uint8_t counts[16];
    std::memcpy(counts, data, 16);
    int32_t total = 0;
    for (uint8_t c : counts) {
        total += c;
    }
    // One spare entry keeps data() valid when every count is zero; total is at most 16 * 255.
    std::vector<uint8_t> values(static_cast<size_t>(total) + 1);
    for (int32_t i = 0; i < total; ++i) {
        values[i] = data[(16 + i) % size];
    }
    image::HuffmanEncodeTable table;
    if (image::HuffmanEncodeTableBuild(counts, values.data(), total, &table) != 0) {
        return;
    }
    int16_t block[64];
    // The block is the input's last 128 bytes and may overlap the counts and values.
    std::memcpy(block, data + size - 128, 128);
    // Capacity 1..64 is small, so the out-of-room paths run often.
    const int32_t capacity = 1 + data[16] % 64;
    std::vector<uint8_t> out(static_cast<size_t>(capacity) + 16, kCanary);
    image::HuffmanBitWriter writer;
    image::HuffmanEncodeStateInit(&writer);
    int32_t predictor = 0, position = 0;
    image::HuffmanEncodeBlock(block, &predictor, &table, &table, &writer, out.data(), capacity, &position);
    image::HuffmanEncodeBlock(nullptr, nullptr, nullptr, nullptr, &writer, out.data(), capacity, &position);
    for (size_t i = static_cast<size_t>(capacity); i < out.size(); ++i) {
        if (out[i] != kCanary) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    // data[4] is also the first picture byte for FuzzFrame, while FuzzHuffman skips the first five
    // bytes.
    if (data[4] & 1) {
        FuzzHuffman(data + 5, size - 5);
    } else {
        FuzzFrame(data, size);
    }
    return 0;
}
