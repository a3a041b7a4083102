#include "driver/image/jpeg_huffman_encode.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_enc_kernels.h"

namespace image {
namespace {

// The most one block can produce: a 27-bit DC word and 63 AC words of at most 26 bits (or a 16-bit
// ZRL word standing for 16 zeros), plus up to 63 pending bits, every byte possibly stuffed.
constexpr int32_t kMaxBlockBytes = 512;

// The zigzag order, walked along the anti-diagonals: the shared table is defined out of line and
// cannot feed the compile-time table below.
struct ZigzagOrder {
    uint8_t natural[64];
};

constexpr ZigzagOrder MakeZigzagOrder() {
    ZigzagOrder z{};
    int k = 0;
    for (int sum = 0; sum < 15; ++sum) {
        const int low = sum < 8 ? 0 : sum - 7, high = sum < 8 ? sum : 7;
        for (int i = 0; i < high - low + 1; ++i) {
            const int row = sum % 2 ? low + i : high - i;  // odd diagonals run down, even ones up
            z.natural[k++] = static_cast<uint8_t>(row * 8 + sum - row);
        }
    }
    return z;
}

constexpr ZigzagOrder kZigzag = MakeZigzagOrder();

// kZigzagBits[g][n]: the zigzag-order mask bits of the natural positions 4g..4g+3 whose bits are set
// in n. Turns a natural-order nonzero mask into a zigzag one with 16 lookups.
struct ZigzagBitTable {
    uint64_t bits[16][16];
};

constexpr ZigzagBitTable MakeZigzagBitTable() {
    uint8_t zigzagOf[64] = {};
    for (int k = 0; k < 64; ++k) {
        zigzagOf[kZigzag.natural[k]] = static_cast<uint8_t>(k);
    }
    ZigzagBitTable t{};
    for (int g = 0; g < 16; ++g) {
        for (int n = 0; n < 16; ++n) {
            for (int b = 0; b < 4; ++b) {
                if (n & (1 << b)) {
                    t.bits[g][n] |= uint64_t{1} << zigzagOf[4 * g + b];
                }
            }
        }
    }
    return t;
}

constexpr ZigzagBitTable kZigzagBits = MakeZigzagBitTable();

uint64_t ZigzagNonzeroMask(const int16_t* coefficients) {
    const uint64_t natural = enc::SelectNonzeroMask()(coefficients);
    uint64_t zigzag = 0;
    for (int g = 0; g < 16; ++g) {
        zigzag |= kZigzagBits.bits[g][(natural >> (4 * g)) & 15];
    }
    return zigzag;
}

// The output of one call. `Bounded` checks every byte against the capacity; the unbounded form runs
// only when the whole block fits whatever it holds.
template <bool Bounded>
struct ScanSink {
    uint8_t* output;
    int32_t capacity;
    int32_t position;

    bool PutByte(uint8_t b) {
        if (Bounded && position >= capacity) {
            return false;
        }
        output[position++] = b;
        return true;
    }

    bool PutStuffedByte(uint8_t b) { return PutByte(b) && (b != 0xFF || PutByte(0)); }

    // Writes 64 bits, stuffing a 0x00 after each 0xFF byte.
    bool PutWord(uint64_t word) {
        const uint64_t inverted = ~word;
        const bool hasFF = ((inverted - 0x0101010101010101ull) & word & 0x8080808080808080ull) != 0;
        if (!Bounded && !hasFF) {
            const uint64_t bigEndian = __builtin_bswap64(word);
            __builtin_memcpy(output + position, &bigEndian, 8);
            position += 8;
            return true;
        }
        for (int shift = 56; shift >= 0; shift -= 8) {
            if (!PutStuffedByte(static_cast<uint8_t>(word >> shift))) {
                return false;
            }
        }
        return true;
    }
};

// Appends `length` (1 to 32) bits; a full 64-bit word goes out as soon as it is complete. The writer
// keeps 64 - bitCount free bits; bits above bitCount are stale and get shifted out.
template <bool Bounded>
inline bool PutBits(HuffmanBitWriter* w, ScanSink<Bounded>* sink, uint64_t bits, int32_t length) {
    const int32_t free = 64 - w->bitCount;
    if (length < free) {
        w->accumulator = (w->accumulator << length) | bits;
        w->bitCount += length;
        return true;
    }
    const int32_t rest = length - free;  // free <= length <= 32 here, so every shift is in range
    const uint64_t word = (w->accumulator << free) | (bits >> rest);
    w->accumulator = bits;
    w->bitCount = rest;
    return sink->PutWord(word);
}

// Emits the code of `symbol` followed by `extraLength` extra bits in one step.
template <bool Bounded>
inline int PutSymbol(HuffmanBitWriter* w, ScanSink<Bounded>* sink, const HuffmanEncodeTable* table,
                     uint32_t symbol, uint32_t extra, int32_t extraLength) {
    const uint32_t entry = table->entry[symbol];
    if (entry == 0) {
        return kErrStep;
    }
    const int32_t codeLength = static_cast<int32_t>(entry >> 16);
    const uint64_t word =
        (static_cast<uint64_t>(entry & 0xFFFF) << extraLength) | (extra & ((1u << extraLength) - 1));
    return PutBits(w, sink, word, codeLength + extraLength) ? kOk : kErrOutputFull;
}

// The category (bit length) and the extra bits of a nonzero DC difference or AC value (T.81
// F.1.2.1.1): negative values send the low bits of value - 1.
inline int32_t Category(int32_t value, uint32_t* extra) {
    const int32_t sign = value >> 31;
    const uint32_t magnitude = static_cast<uint32_t>((value ^ sign) - sign);
    *extra = static_cast<uint32_t>(value + sign);
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

template <bool Bounded>
int EncodeBlock(const int16_t* coefficients, int32_t* dcPredictor, const HuffmanEncodeTable* dcTable,
                const HuffmanEncodeTable* acTable, HuffmanBitWriter* w, ScanSink<Bounded>* sink) {
    uint32_t extra;
    const int32_t dc = coefficients[0];
    const int64_t difference = static_cast<int64_t>(dc) - *dcPredictor;
    if (difference < -2047 || difference > 2047) {
        return kErrStep;  // beyond category 11
    }
    int32_t category = Category(static_cast<int32_t>(difference), &extra);
    int status = PutSymbol(w, sink, dcTable, static_cast<uint32_t>(category), extra, category);
    if (status != kOk) {
        return status;
    }
    *dcPredictor = dc;
    // Nonzero AC coefficients as bits in zigzag order, so that zero runs are counted, not walked.
    uint64_t nonzero = ZigzagNonzeroMask(coefficients) & ~uint64_t{1};
    int32_t last = 0;
    while (nonzero != 0) {
        const int32_t k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int32_t run = k - last - 1;
        last = k;
        for (; run >= 16; run -= 16) {
            if ((status = PutSymbol(w, sink, acTable, 0xF0, 0, 0)) != kOk) {
                return status;
            }
        }
        category = Category(coefficients[kZigzag.natural[k]], &extra);
        if (category > 10) {
            return kErrStep;
        }
        const uint32_t symbol = static_cast<uint32_t>(run << 4 | category);
        if ((status = PutSymbol(w, sink, acTable, symbol, extra, category)) != kOk) {
            return status;
        }
    }
    return last == 63 ? kOk : PutSymbol(w, sink, acTable, 0x00, 0, 0);
}

int Flush(HuffmanBitWriter* w, ScanSink<true>* sink) {
    const int32_t pad = (8 - (w->bitCount & 7)) & 7;
    if (pad != 0) {
        // At most 63 bits pending: 64 - bitCount >= 1, and padding only fills to a byte boundary.
        w->accumulator = (w->accumulator << pad) | ((1u << pad) - 1);
        w->bitCount += pad;
    }
    for (; w->bitCount > 0; w->bitCount -= 8) {
        if (!sink->PutStuffedByte(static_cast<uint8_t>(w->accumulator >> (w->bitCount - 8)))) {
            return kErrOutputFull;
        }
    }
    w->accumulator = 0;
    return kOk;
}

}  // namespace

namespace enc {

uint64_t NonzeroMaskGeneric(const int16_t* coefficients) {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        mask |= static_cast<uint64_t>(coefficients[i] != 0) << i;
    }
    return mask;
}

NonzeroMaskFn SelectNonzeroMask() {
    return DispatchIndex() >= 1 ? NonzeroMaskSse2 : NonzeroMaskGeneric;
}

}  // namespace enc

int HuffmanEncodeTableBuild(const uint8_t* counts, const uint8_t* values, int32_t valueCount,
                            HuffmanEncodeTable* table) {
    if (counts == nullptr || values == nullptr || table == nullptr) {
        return kErrNullPointer;
    }
    int32_t total = 0;
    for (int i = 0; i < 16; ++i) {
        total += counts[i];
    }
    if (valueCount <= 0 || valueCount > 256 || total != valueCount) {
        return kErrBadLength;
    }
    __builtin_memset(table->entry, 0, sizeof table->entry);
    // Codes of each length follow the previous length's last code, doubled (T.81 C.2).
    uint32_t code = 0;
    int32_t next = 0;
    for (int32_t length = 1; length <= 16; ++length, code <<= 1) {
        for (int32_t n = 0; n < counts[length - 1]; ++n, ++code, ++next) {
            if (code >= (1u << length) - 1) {
                return kErrStep;  // overruns the code space or takes the all-1-bits word
            }
            uint32_t& slot = table->entry[values[next]];
            if (slot != 0) {
                return kErrStep;
            }
            slot = static_cast<uint32_t>(length) << 16 | code;
        }
    }
    return kOk;
}

int HuffmanEncodeStateInit(HuffmanBitWriter* writer) {
    if (writer == nullptr) {
        return kErrNullPointer;
    }
    writer->accumulator = 0;
    writer->bitCount = 0;
    return kOk;
}

int HuffmanEncodeBlock(const int16_t* coefficients, int32_t* dcPredictor, const HuffmanEncodeTable* dcTable,
                       const HuffmanEncodeTable* acTable, HuffmanBitWriter* writer, uint8_t* output,
                       int32_t capacity, int32_t* position) {
    if (writer == nullptr || output == nullptr || position == nullptr) {
        return kErrNullPointer;
    }
    if (capacity <= 0 || *position < 0 || *position > capacity) {
        return kErrBadLength;
    }
    if (coefficients == nullptr) {
        ScanSink<true> sink{output, capacity, *position};
        const int status = Flush(writer, &sink);
        *position = sink.position;
        return status;
    }
    if (dcPredictor == nullptr || dcTable == nullptr || acTable == nullptr) {
        return kErrNullPointer;
    }
    int status;
    if (capacity - *position >= kMaxBlockBytes) {
        ScanSink<false> sink{output, capacity, *position};
        status = EncodeBlock(coefficients, dcPredictor, dcTable, acTable, writer, &sink);
        *position = sink.position;
    } else {
        ScanSink<true> sink{output, capacity, *position};
        status = EncodeBlock(coefficients, dcPredictor, dcTable, acTable, writer, &sink);
        *position = sink.position;
    }
    return status;
}

}  // namespace image
