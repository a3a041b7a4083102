// The entropy-coded data of a baseline 4:2:2 JPEG (libjpeg-turbo's output for the camera) cut into MCUs
// and put together again, so that the camera's encoder can build a frame from MCUs it encoded before.
// An MCU (two luma blocks, then Cb, then Cr) codes its three leading DC values as differences to the MCU
// before it; everything else in it stands alone. So an MCU is kept as its DC values and the three runs
// of bits between those differences, and writing it after any other MCU codes the differences anew,
// exactly as an encoder that saw both MCUs in that order would (ITU-T T.81 F.1.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace virtualcam {

// Bits appended most significant first. Readers see every bit appended up to the last Seal, and may
// load whole words: 8 bytes of slack follow the last bit.
class BitBuffer {
public:
    void Clear();
    uint64_t bits() const { return stored_ * 8 + pendingCount_; }
    const uint8_t* data() const { return bytes_.data(); }
    void Reserve(uint64_t moreBits);  // room for that many bits more without growing
    // The low `count` (0..32) bits of `value`; the bits above them must be 0.
    void Append(uint32_t value, int count) {
        if (count == 0) {
            return;
        }
        pending_ |= static_cast<uint64_t>(value) << (64 - count) >> pendingCount_;
        pendingCount_ += count;
        if (pendingCount_ >= 32) {
            Spill();
        }
    }
    void AppendFrom(const uint8_t* source, uint64_t fromBit, uint64_t count);
    void Seal();  // makes the bits so far readable
    // The bits so far, padded with 1 bits to a whole byte (as a JPEG scan ends), with a zero byte
    // stuffed after every 0xFF byte, appended to `out`.
    void FlushStuffed(std::vector<uint8_t>& out);

private:
    void Spill();
    std::vector<uint8_t> bytes_;
    size_t stored_ = 0;     // whole bytes stored
    uint64_t pending_ = 0;  // bits not yet stored, left-aligned
    int pendingCount_ = 0;  // 0..31 between calls
};

// One MCU in a BitBuffer: its bits as they were coded (the DC differences to the MCU before it
// included), the DC predictors they were coded after, its DC values, and where its three runs of bits
// between those differences lie (Y0's AC and all of Y1; Cb's AC; Cr's AC).
struct EncodedMcu {
    std::array<int16_t, 3> context{};  // the predictors (Y, Cb, Cr) its DC differences were coded after
    std::array<int16_t, 4> dc{};       // Y0, Y1, Cb, Cr
    uint64_t offset = 0;               // first bit
    uint32_t bits = 0;
    std::array<uint32_t, 3> runStart{};  // from `offset`
    std::array<uint32_t, 3> runs{};
};

struct HuffmanTable {
    std::array<uint16_t, 256> code{};
    std::array<uint8_t, 256> length{};  // 0: no code for the symbol
    // Decoding: codes up to kFastBits long in one lookup of (symbol << 8 | length), 0 for longer ones.
    static constexpr int kFastBits = 9;
    std::array<uint16_t, 1 << kFastBits> fast{};
    std::array<int32_t, 18> maxCode{};  // per length, -1 for none
    std::array<int32_t, 17> valueIndex{};
    std::array<int32_t, 17> minCode{};
    std::array<uint8_t, 256> values{};
};

// What the encoder needs from one of libjpeg-turbo's frames: where its scan starts, the four Huffman
// tables of its scan, and its size.
struct JpegScanLayout {
    size_t scanStart = 0;    // first byte of entropy-coded data
    size_t frameHeader = 0;  // where the SOF0 marker starts, and its bytes with the marker
    size_t frameHeaderBytes = 0;
    int width = 0;
    int height = 0;
    HuffmanTable dc[2];  // luma, chroma
    HuffmanTable ac[2];
};

// Reads the markers of a baseline JPEG of three components sampled 2x1, 1x1, 1x1 (luma on tables 0, both
// chroma components on tables 1) without restart intervals; false for anything else.
bool ReadScanLayout(const uint8_t* jpeg, size_t size, JpegScanLayout* layout);

// Decodes the entropy-coded data of `jpeg` (laid out by `layout`) into `count` MCUs whose bits are
// appended to `store` back to back. False when the data ends early or holds a code the tables do not have.
bool SplitMcus(const uint8_t* jpeg, size_t size, const JpegScanLayout& layout, size_t count, BitBuffer& store,
               EncodedMcu* mcus);

// Writes MCUs as one scan, DC predictors starting at 0. An MCU that follows the predictors it was
// coded after goes in as it is, and MCUs that lie back to back in one store go in with one copy.
class ScanWriter {
public:
    explicit ScanWriter(const JpegScanLayout& layout) : layout_(layout) {}
    void Begin();
    void Put(const EncodedMcu& mcu, const BitBuffer& store);
    // The scan, padded and stuffed, appended to `out`; false when a DC difference had no code.
    bool Finish(std::vector<uint8_t>& out);

private:
    void PutDifference(const HuffmanTable& table, int difference);
    void FlushCopy();
    const JpegScanLayout& layout_;
    BitBuffer bits_;
    std::array<int16_t, 3> predictor_{};
    bool complete_ = true;
    const BitBuffer* copyStore_ = nullptr;  // bits still to copy: [copyFrom_, copyTo_) of copyStore_
    uint64_t copyFrom_ = 0;
    uint64_t copyTo_ = 0;
};

}  // namespace virtualcam
