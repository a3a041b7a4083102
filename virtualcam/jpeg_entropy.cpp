/*
 * Works on baseline JPEG entropy data so frames can be assembled from MCUs of earlier frames.
 * ReadScanLayout accepts only one layout: 8-bit baseline, three components with 2x1 luma, two DC
 * and two AC tables, and no restarts. It returns the tables and where the scan starts. SplitMcus
 * unstuffs the scan and decodes just enough of each MCU to learn its DC values and where its AC
 * runs lie, then appends the MCU's bits to a BitBuffer store. ScanWriter then builds a new scan
 * from stored MCUs, copying bits verbatim or re-coding only the DC differences, and Finish
 * byte-stuffs the result. BitBuffer keeps a 64-bit pending word in front of its byte array, and
 * Seal writes the pending bits out so readers see every bit.
 */
#include "virtualcam/jpeg_entropy.h"

#include <algorithm>
#include <cstring>

namespace virtualcam {

namespace {

// memcpy permits unaligned reads, and the byte swap puts the first byte in the top bits. Eight
// bytes are read, so every buffer read this way keeps slack past its last byte.
uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

uint32_t Mask(int count) {
    // 32 is handled apart because shifting 1u by 32 is undefined.
    return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
}

// Reads the bits of unstuffed entropy-coded data; past the end it reads zeros and says so in `overrun`.
class BitReader {
public:
    BitReader(const std::vector<uint8_t>& bytes, uint64_t bits) : bytes_(bytes.data()), end_(bits) {}
    uint64_t position() const { return position_; }
    // Reads past the end return the zero padding, and this flag reports it afterwards.
    bool overrun() const { return position_ > end_; }
    uint32_t Peek16() const {
        // After dropping at most 7 bits of the first byte, at least 57 bits remain, so the top 16
        // are always valid.
        return static_cast<uint32_t>(LoadBigEndian64(bytes_ + position_ / 8) << (position_ % 8) >> 48);
    }
    void Skip(int count) { position_ += count; }
    int Receive(int count) {
        if (count == 0) {
            return 0;
        }
        const uint32_t v =
            static_cast<uint32_t>(LoadBigEndian64(bytes_ + position_ / 8) << (position_ % 8) >> (64 - count));
        position_ += count;
        return v;
    }

private:
    const uint8_t* bytes_;
    uint64_t end_;
    uint64_t position_ = 0;
};

// The next symbol, or -1 for a code the table does not have.
int Decode(BitReader& in, const HuffmanTable& table) {
    const uint32_t peek = in.Peek16();
    // Each fast entry packs symbol << 8 | length for codes up to kFastBits long, and 0 means no
    // short code matches. Entries are never 0 otherwise, because the length is at least 1.
    const uint16_t fast = table.fast[peek >> (16 - HuffmanTable::kFastBits)];
    if (fast != 0) {
        in.Skip(fast & 0xFF);
        return fast >> 8;
    }
    for (int length = HuffmanTable::kFastBits + 1; length <= 16; ++length) {
        const int32_t code = static_cast<int32_t>(peek >> (16 - length));
        // Canonical codes: the top `length` bits form a code of that length when they do not
        // exceed maxCode, which is -1 for lengths with no codes.
        if (code <= table.maxCode[length]) {
            in.Skip(length);
            return table.values[table.valueIndex[length] + code - table.minCode[length]];
        }
    }
    return -1;
}

// T.81 F.2.2.1: the `size` bits after a DC or AC code as a signed value.
int Extend(int bits, int size) {
    // For example, size 3 with bits 2 (below 4) gives 2 - 8 + 1 = -5, while bits 5 stays 5.
    return size == 0 || bits >= (1 << (size - 1)) ? bits : bits - (1 << size) + 1;
}

// Decodes one block from its DC code on: `predictor` is updated, `acStart` set to the first AC code.
bool DecodeBlock(BitReader& in, const HuffmanTable& dc, const HuffmanTable& ac, int& predictor,
                 uint64_t& acStart) {
    const int size = Decode(in, dc);
    if (size < 0 || size > 11) {
        return false;
    }
    predictor += Extend(in.Receive(size), size);
    acStart = in.position();
    // Only positions matter here: AC values are skipped, not stored. A symbol with size 0 ends the
    // block unless its run is 15, which skips 16 zeros.
    for (int k = 1; k < 64;) {
        const int rs = Decode(in, ac);
        if (rs < 0) {
            return false;
        }
        const int run = rs >> 4, bits = rs & 15;
        if (bits == 0) {
            if (run != 15) {
                break;  // end of block
            }
            k += 16;
            continue;
        }
        k += run;
        // A coefficient index past 63 means corrupt data.
        if (k > 63) {
            return false;
        }
        in.Skip(bits);
        ++k;
    }
    return !in.overrun();
}

bool BuildTable(const uint8_t* counts, const uint8_t* values, size_t available, HuffmanTable& table,
                size_t* used) {
    // Unused entries stay zero, so the fast table sends them to the slow path and a length of 0
    // marks a symbol the table lacks.
    table = HuffmanTable{};
    size_t total = 0;
    for (int i = 0; i < 16; ++i) {
        total += counts[i];
    }
    // The 16 counts must name at most 256 symbols, all present in the segment.
    if (total > 256 || total > available) {
        return false;
    }
    int32_t code = 0;
    size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        table.valueIndex[length] = static_cast<int32_t>(k);
        // Codes rise by one within a length and double on moving to the next. For example, two
        // 2-bit codes 00 and 01 make the first 3-bit code 100.
        table.minCode[length] = code;
        for (int i = 0; i < counts[length - 1]; ++i, ++k, ++code) {
            const uint8_t symbol = values[k];
            table.values[k] = symbol;
            table.code[symbol] = static_cast<uint16_t>(code);
            table.length[symbol] = static_cast<uint8_t>(length);
            if (length <= HuffmanTable::kFastBits) {
                const int shift = HuffmanTable::kFastBits - length;
                // A code of length L fills 2^(kFastBits-L) fast slots, one for every possible
                // continuation.
                for (int32_t j = code << shift; j < (code + 1) << shift; ++j) {
                    table.fast[j] = static_cast<uint16_t>(symbol << 8 | length);
                }
            }
        }
        table.maxCode[length] = counts[length - 1] != 0 ? code - 1 : -1;
        // More codes than `length` bits can hold makes the table invalid.
        if (code > (1 << length)) {
            return false;
        }
        code <<= 1;
    }
    *used = total;
    return true;
}

uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

void BitBuffer::Clear() {
    stored_ = 0;
    pending_ = 0;
    pendingCount_ = 0;
    // An empty buffer is sealed too, so readers find zeros rather than stale bytes.
    Reserve(0);
    Seal();
}

void BitBuffer::Reserve(uint64_t moreBits) {
    // The 24 spare bytes cover Seal's 16-byte write and 8-byte loads. Growth at least doubles the
    // buffer.
    const size_t needed = stored_ + static_cast<size_t>(moreBits / 8) + 24;
    if (bytes_.size() < needed) {
        bytes_.resize(std::max(needed, bytes_.size() * 2));
    }
}

void BitBuffer::Spill() {
    Reserve(64);
    // The top 32 pending bits leave as four big-endian bytes. The count drops by 32, so this
    // requires at least 32 pending bits.
    const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(pending_ >> 32));
    std::memcpy(bytes_.data() + stored_, &word, 4);
    stored_ += 4;
    pending_ <<= 32;
    pendingCount_ -= 32;
}

void BitBuffer::Seal() {
    Reserve(64);
    // Seal does not advance stored_. It writes the pending bits and 8 zero bytes after them, which
    // later appends overwrite.
    const uint64_t word = __builtin_bswap64(pending_);
    std::memcpy(bytes_.data() + stored_, &word, 8);
    std::memset(bytes_.data() + stored_ + 8, 0, 8);
}

void BitBuffer::AppendFrom(const uint8_t* source, uint64_t fromBit, uint64_t count) {
    // Copies from any bit offset in 32-bit chunks. The source must have 8 readable bytes past each
    // chunk's starting byte.
    for (; count >= 32; count -= 32, fromBit += 32) {
        Append(static_cast<uint32_t>(LoadBigEndian64(source + fromBit / 8) << (fromBit % 8) >> 32), 32);
    }
    if (count > 0) {
        const int take = static_cast<int>(count);
        Append(static_cast<uint32_t>(LoadBigEndian64(source + fromBit / 8) << (fromBit % 8) >> (64 - take)),
               take);
    }
}

void BitBuffer::FlushStuffed(std::vector<uint8_t>& out) {
    // JPEG pads the last byte with 1-bits. For example, 13 bits get 3 padding bits.
    const int pad = static_cast<int>((8 - bits() % 8) % 8);
    Append(Mask(pad), pad);
    Seal();
    const size_t size = bits() / 8;
    const uint8_t* from = bytes_.data();
    const uint8_t* const end = from + size;
    size_t at = out.size();
    // The first guess allows one stuffed byte per 64 bytes plus slack. The loop doubles the size
    // if a run would not fit.
    out.resize(at + size + size / 64 + 16);
    while (from < end) {
        // Each 0xFF in the data is followed by 0x00 so a decoder does not take it for a marker.
        const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(from, 0xFF, end - from));
        const uint8_t* stop = ff != nullptr ? ff + 1 : end;
        if (out.size() < at + (stop - from) + 1) {
            out.resize(out.size() * 2);
        }
        std::memcpy(out.data() + at, from, stop - from);
        at += stop - from;
        if (ff != nullptr) {
            out[at++] = 0x00;
        }
        from = stop;
    }
    out.resize(at);
}

bool ReadScanLayout(const uint8_t* jpeg, size_t size, JpegScanLayout* layout) {
    // The data must begin with the SOI marker.
    if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        return false;
    }
    HuffmanTable tables[2][2];  // [class][id]
    bool defined[2][2] = {};
    uint8_t componentIds[3] = {};
    bool haveFrame = false;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (jpeg[pos] != 0xFF) {
            return false;
        }
        const uint8_t marker = jpeg[pos + 1];
        const size_t length = Load16(jpeg + pos + 2);
        // A segment length counts its own 2 bytes and must lie within the data.
        if (length < 2 || pos + 2 + length > size) {
            return false;
        }
        const uint8_t* segment = jpeg + pos + 4;
        const size_t bytes = length - 2;
        if (marker == 0xC0) {
            // Baseline, 8-bit, three components: luma 2x1, chroma 1x1.
            if (bytes != 15 || segment[0] != 8 || segment[5] != 3 || segment[7] != 0x21 ||
                segment[10] != 0x11 || segment[13] != 0x11) {
                return false;
            }
            layout->frameHeader = pos;
            layout->frameHeaderBytes = 2 + length;
            // The SOF header stores the height before the width.
            layout->height = Load16(segment + 1);
            layout->width = Load16(segment + 3);
            componentIds[0] = segment[6];
            componentIds[1] = segment[9];
            componentIds[2] = segment[12];
            haveFrame = true;
        } else if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                   (marker == 0xDD && bytes >= 2 && Load16(segment) != 0)) {
            return false;  // another coding process, or restart intervals
        } else if (marker == 0xC4) {
            size_t at = 0;
            // One DHT segment may hold several tables, each a class and id byte, 16 counts, then
            // the symbols.
            while (at + 17 <= bytes) {
                const int cls = segment[at] >> 4, id = segment[at] & 15;
                size_t used = 0;
                // Only DC and AC classes with ids 0 and 1 are kept.
                if (cls > 1 || id > 1 ||
                    !BuildTable(segment + at + 1, segment + at + 17, bytes - at - 17, tables[cls][id],
                                &used)) {
                    return false;
                }
                defined[cls][id] = true;
                at += 17 + used;
            }
        } else if (marker == 0xDA) {
            // The SOS header must list the frame's three components in order, luma with tables 0/0
            // and chroma with 1/1, a spectral range of 0..63 with no approximation, and all four
            // tables defined.
            if (!haveFrame || bytes != 10 || segment[0] != 3 || segment[1] != componentIds[0] ||
                segment[2] != 0x00 || segment[3] != componentIds[1] || segment[4] != 0x11 ||
                segment[5] != componentIds[2] || segment[6] != 0x11 || segment[7] != 0 || segment[8] != 63 ||
                segment[9] != 0 || !(defined[0][0] && defined[0][1] && defined[1][0] && defined[1][1])) {
                return false;
            }
            layout->dc[0] = tables[0][0];
            layout->dc[1] = tables[0][1];
            layout->ac[0] = tables[1][0];
            layout->ac[1] = tables[1][1];
            layout->scanStart = pos + 2 + length;
            return true;
        }
        pos += 2 + length;
    }
    // Running out of segments before SOS means failure.
    return false;
}

bool SplitMcus(const uint8_t* jpeg, size_t size, const JpegScanLayout& layout, size_t count, BitBuffer& store,
               EncodedMcu* mcus) {
    // The scan without its stuffed zero bytes, up to the marker that ends it.
    std::vector<uint8_t> data;
    data.reserve(size - std::min(size, layout.scanStart) + 8);
    for (size_t i = layout.scanStart; i < size; ++i) {
        // 0xFF 0x00 is a stuffed 0xFF. Any other 0xFF starts the marker that ends the scan.
        if (jpeg[i] == 0xFF) {
            if (i + 1 < size && jpeg[i + 1] == 0x00) {
                data.push_back(0xFF);
                ++i;
                continue;
            }
            break;
        }
        data.push_back(jpeg[i]);
    }
    const uint64_t bits = data.size() * 8;
    // 8 zero bytes of slack for the 64-bit loads.
    data.resize(data.size() + 8, 0);
    store.Reserve(bits);
    BitReader in(data, bits);
    int predictor[3] = {};
    for (size_t m = 0; m < count; ++m) {
        EncodedMcu& mcu = mcus[m];
        // The context records the DC predictors in force before this MCU, so the writer knows when
        // the MCU's bits can be copied unchanged.
        mcu.context = {static_cast<int16_t>(predictor[0]), static_cast<int16_t>(predictor[1]),
                       static_cast<int16_t>(predictor[2])};
        const uint64_t start = in.position();
        uint64_t luma = 0, unused = 0, cb = 0, cr = 0;
        if (!DecodeBlock(in, layout.dc[0], layout.ac[0], predictor[0], luma)) {
            return false;
        }
        mcu.dc[0] = static_cast<int16_t>(predictor[0]);
        // The second luma block shares predictor 0, and its DC is coded relative to the first
        // block's, so it travels inside run 0 and its AC start is not needed.
        if (!DecodeBlock(in, layout.dc[0], layout.ac[0], predictor[0], unused)) {
            return false;
        }
        mcu.dc[1] = static_cast<int16_t>(predictor[0]);
        const uint64_t lumaEnd = in.position();
        if (!DecodeBlock(in, layout.dc[1], layout.ac[1], predictor[1], cb)) {
            return false;
        }
        mcu.dc[2] = static_cast<int16_t>(predictor[1]);
        const uint64_t cbEnd = in.position();
        if (!DecodeBlock(in, layout.dc[1], layout.ac[1], predictor[2], cr)) {
            return false;
        }
        mcu.dc[3] = static_cast<int16_t>(predictor[2]);
        const uint64_t end = in.position();
        mcu.offset = store.bits();
        mcu.bits = static_cast<uint32_t>(end - start);
        mcu.runStart = {static_cast<uint32_t>(luma - start), static_cast<uint32_t>(cb - start),
                        static_cast<uint32_t>(cr - start)};
        mcu.runs = {static_cast<uint32_t>(lumaEnd - luma), static_cast<uint32_t>(cbEnd - cb),
                    static_cast<uint32_t>(end - cr)};
        // MCUs are stored back to back, and offset marks where each one starts.
        store.AppendFrom(data.data(), start, mcu.bits);
    }
    store.Seal();
    return true;
}

void ScanWriter::Begin() {
    bits_.Clear();
    predictor_ = {};
    complete_ = true;
    copyStore_ = nullptr;
}

void ScanWriter::PutDifference(const HuffmanTable& table, int difference) {
    const int magnitude = difference < 0 ? -difference : difference;
    // size is the bit length of the magnitude. For example, 5 has size 3.
    const int size = magnitude == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(magnitude));
    // A size with no code leaves the scan marked incomplete, and Finish then returns false.
    complete_ = complete_ && table.length[size] != 0;
    bits_.Append(table.code[size], table.length[size]);
    // Negative values are written as difference-1 in size bits. For example, -5 with size 3 is -6
    // & 7 = 2, which Extend turns back into -5.
    bits_.Append(static_cast<uint32_t>(difference < 0 ? difference - 1 : difference) & Mask(size), size);
}

void ScanWriter::FlushCopy() {
    if (copyStore_ != nullptr) {
        bits_.AppendFrom(copyStore_->data(), copyFrom_, copyTo_ - copyFrom_);
        copyStore_ = nullptr;
    }
}

void ScanWriter::Put(const EncodedMcu& mcu, const BitBuffer& store) {
    // When the predictors match, the original bits decode the same way, so they are copied.
    // Neighbouring MCUs from the same store merge into one copy.
    if (mcu.context[0] == predictor_[0] && mcu.context[1] == predictor_[1] &&
        mcu.context[2] == predictor_[2]) {
        if (copyStore_ == &store && copyTo_ == mcu.offset) {
            copyTo_ += mcu.bits;
        } else {
            FlushCopy();
            copyStore_ = &store;
            copyFrom_ = mcu.offset;
            copyTo_ = mcu.offset + mcu.bits;
        }
    } else {
        FlushCopy();
        // Otherwise the three DC differences are coded against the current predictors, with the AC
        // runs copied between them.
        PutDifference(layout_.dc[0], mcu.dc[0] - predictor_[0]);
        bits_.AppendFrom(store.data(), mcu.offset + mcu.runStart[0], mcu.runs[0]);
        PutDifference(layout_.dc[1], mcu.dc[2] - predictor_[1]);
        bits_.AppendFrom(store.data(), mcu.offset + mcu.runStart[1], mcu.runs[1]);
        PutDifference(layout_.dc[1], mcu.dc[3] - predictor_[2]);
        bits_.AppendFrom(store.data(), mcu.offset + mcu.runStart[2], mcu.runs[2]);
    }
    // After the MCU, the predictors are the second luma DC, then Cb, then Cr.
    predictor_ = {mcu.dc[1], mcu.dc[2], mcu.dc[3]};
}

bool ScanWriter::Finish(std::vector<uint8_t>& out) {
    // A copy still pending is written before padding and stuffing.
    FlushCopy();
    bits_.FlushStuffed(out);
    return complete_;
}

}  // namespace virtualcam
