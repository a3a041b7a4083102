/*
 * Decodes Huffman-coded JPEG blocks. HuffmanDecodeTableBuild turns code-length counts and values
 * into a 10-bit lookup table, canonical maxCode/valueOffset arrays for longer codes, and fastAc
 * entries that also resolve short AC values. HuffmanDecodeBlock copies the caller's
 * HuffmanBitReader and refills its 64-bit MSB-first buffer through FillBits whenever fewer than 32
 * bits remain. It then decodes the DC difference and the AC symbols and writes the reader back.
 * The reader, *position and *dcPredictor carry across calls, so blocks must be decoded in scan
 * order after HuffmanDecodeStateInit.
 */
#include "driver/image/jpeg_huffman_decode.h"

#include "driver/image/image_status.h"
#include "driver/image/jpeg_std_tables.h"

namespace image {
namespace {

// True when any of the eight bytes is 0xFF: such data may hold stuffing or a marker and takes the
// byte-by-byte path.
inline bool HasByteFF(uint64_t x) {
    const uint64_t inverted = ~x;
    // Inverting turns each 0xFF byte into 0x00. The has-zero-byte test (v - 0x01..01) & ~v &
    // 0x80..80 is nonzero exactly when some byte is zero.
    return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

// Tops the bit buffer up to more than 56 bits. A 0xFF 0x00 pair is one 0xFF data byte; any other
// 0xFF ends the entropy data, and from there on zero bits are appended and counted.
inline void FillBits(HuffmanBitReader* r, const uint8_t* data, int32_t size, int32_t* position) {
    int32_t p = *position;
    if (!r->atEnd && size - p >= 8) {
        uint64_t x;
        __builtin_memcpy(&x, data + p, 8);
        // On a little-endian host this makes data[p] the most significant byte.
        x = __builtin_bswap64(x);
        if (!HasByteFF(x)) {
            // Whole bytes that fit below 64 bits. For example, bits 20 gives n 5 and 60 bits.
            // Callers refill only below 32 bits, so n is 4 to 7.
            const int32_t n = (63 - r->bits) >> 3;
            r->buffer |= (x >> (64 - 8 * n)) << (64 - 8 * n - r->bits);
            r->bits += 8 * n;
            *position = p + n;
            return;
        }
    }
    while (r->bits <= 56) {
        if (r->atEnd || p >= size) {
            // Past the data, bits is bumped without touching buffer, because Consume shifts zeros
            // into the low bits. padBits records how many of those zeros were added.
            r->atEnd = 1;
            r->bits += 8;
            r->padBits += 8;
            continue;
        }
        const uint32_t byte = data[p];
        if (byte == 0xFF) {
            if (p + 1 < size && data[p + 1] == 0) {
                p += 2;
            } else {
                // p is not advanced, so *position stays on the marker's 0xFF.
                r->atEnd = 1;
                continue;
            }
        } else {
            ++p;
        }
        r->buffer |= static_cast<uint64_t>(byte) << (56 - r->bits);
        r->bits += 8;
    }
    *position = p;
}

inline void Consume(HuffmanBitReader* r, int32_t count) {
    r->buffer <<= count;
    r->bits -= count;
}

// Decodes one Huffman symbol; -1 for a bit pattern that is no code of the table. The caller has made
// sure at least 16 bits are buffered.
inline int32_t DecodeSymbol(HuffmanBitReader* r, const HuffmanDecodeTable* table) {
    // The top 10 bits index the table. A zero entry means the code is longer than 10 bits, because
    // every filled entry has a length of at least 1.
    const uint32_t entry = table->lookup[r->buffer >> (64 - kHuffmanLookaheadBits)];
    if (entry != 0) {
        Consume(r, static_cast<int32_t>(entry >> 8));
        return static_cast<int32_t>(entry & 0xFF);
    }
    for (int32_t length = kHuffmanLookaheadBits + 1; length <= 16; ++length) {
        const int32_t code = static_cast<int32_t>(r->buffer >> (64 - length));
        // Canonical search: a code of this length exists when the top bits do not exceed the
        // largest such code. Lengths with no codes hold -1 and are skipped.
        if (code <= table->maxCode[length]) {
            const int32_t index = table->valueOffset[length] + code;
            if (index < 0 || index >= table->valueCount) {
                return -1;
            }
            Consume(r, length);
            return table->values[index];
        }
    }
    return -1;
}

// Reads `size` (1..15) magnitude bits and sign-extends them (T.81 F.2.2.1, EXTEND).
inline int32_t ReceiveExtend(HuffmanBitReader* r, int32_t size) {
    const uint32_t v = static_cast<uint32_t>(r->buffer >> (64 - size));
    Consume(r, size);
    // Prefixes starting with a 0 bit are negative. For size 3, bits 010 = 2 give 2 - 8 + 1 = -5,
    // while 110 gives 6.
    return v < (1u << (size - 1)) ? static_cast<int32_t>(v) - (1 << size) + 1 : static_cast<int32_t>(v);
}

void FillFastAc(HuffmanDecodeTable* table) {
    for (int32_t peek = 0; peek < kHuffmanLookaheadSize; ++peek) {
        // Cleared first so that entries left over from an earlier table are dropped.
        table->fastAc[peek] = 0;
        const uint32_t entry = table->lookup[peek];
        if (entry == 0) {
            continue;
        }
        const int32_t length = static_cast<int32_t>(entry >> 8);
        const int32_t run = static_cast<int32_t>((entry >> 4) & 15);
        const int32_t size = static_cast<int32_t>(entry & 15);
        // EOB/ZRL symbols and codes whose magnitude bits run past the 10 peeked bits need the slow
        // path.
        if (size == 0 || length + size > kHuffmanLookaheadBits) {
            continue;
        }
        const int32_t bits = (peek >> (kHuffmanLookaheadBits - length - size)) & ((1 << size) - 1);
        const int32_t value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
        // The value must fit the top 8 bits of an int16 entry. Since length + size is at most 10,
        // the count fits in 4 bits and is never 0.
        if (value < -128 || value > 127) {
            continue;
        }
        const uint32_t packed = (static_cast<uint32_t>(value) << 8) | static_cast<uint32_t>(run << 4) |
                                static_cast<uint32_t>(length + size);
        table->fastAc[peek] = static_cast<int16_t>(static_cast<uint16_t>(packed));
    }
}

}  // namespace

int32_t HuffmanDecodeTableSize() {
    return static_cast<int32_t>(sizeof(HuffmanDecodeTable));
}

int HuffmanDecodeStateInit(HuffmanBitReader* reader) {
    if (reader == nullptr) {
        return kErrNullPointer;
    }
    reader->buffer = 0;
    reader->bits = 0;
    reader->padBits = 0;
    reader->atEnd = 0;
    return kOk;
}

int HuffmanDecodeTableBuild(const uint8_t counts[16], const uint8_t* values, int32_t valueCount,
                            HuffmanDecodeTable* table) {
    if (counts == nullptr || values == nullptr || table == nullptr) {
        return kErrNullPointer;
    }
    if (valueCount < 0) {
        return kErrBadLength;
    }
    int32_t total = 0;
    for (int32_t i = 0; i < 16; ++i) {
        total += counts[i];
    }
    // values holds at most 256 bytes, and the caller's array must supply every counted value.
    if (total > 256 || total > valueCount) {
        return kErrHuffmanTable;
    }
    // Unfilled slots stay 0, which DecodeSymbol reads as a longer code.
    __builtin_memset(table->lookup, 0, sizeof(table->lookup));
    __builtin_memcpy(table->values, values, static_cast<uint32_t>(total));
    table->valueCount = total;
    table->maxCode[0] = -1;
    table->maxCode[17] = -1;
    table->valueOffset[0] = 0;
    int32_t code = 0;
    int32_t index = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        const int32_t count = counts[length - 1];
        // Makes valueOffset + code the value index. With counts 0,1,2 the 3-bit codes 2 and 3 get
        // offset 1 - 2 = -1 and indices 1 and 2.
        table->valueOffset[length] = index - code;
        for (int32_t i = 0; i < count; ++i, ++code, ++index) {
            // A code of all 1 bits is reserved, so every code must stay below it.
            if (code >= (1 << length) - 1) {
                return kErrHuffmanTable;
            }
            if (length <= kHuffmanLookaheadBits) {
                const int32_t shift = kHuffmanLookaheadBits - length;
                const uint16_t entry = static_cast<uint16_t>((length << 8) | values[index]);
                // A code of length L owns every 10-bit prefix that starts with it. For length 3
                // and code 2, that is entries 256 to 383.
                for (int32_t j = code << shift; j < (code + 1) << shift; ++j) {
                    table->lookup[j] = entry;
                }
            }
        }
        table->maxCode[length] = count != 0 ? code - 1 : -1;
        // The first code of the next length is the next code after this length's last one, shifted
        // left by one.
        code <<= 1;
    }
    FillFastAc(table);
    return kOk;
}

namespace {

// The block decoder proper, over a local copy of the reader so that the hot state stays in registers.
int DecodeBlockBody(const uint8_t* data, int32_t size, int32_t* position, const HuffmanDecodeTable* dcTable,
                    const HuffmanDecodeTable* acTable, int16_t* dcPredictor, HuffmanBitReader* r,
                    int16_t* coefficients, int32_t* coefficientCount) {
    int32_t p = *position;
    // At least 32 buffered bits cover the longest code (16) plus 15 magnitude bits. The same limit
    // holds for each AC step in the loop below.
    if (r->bits < 32) {
        FillBits(r, data, size, &p);
    }
    *position = p;
    const int32_t dcSize = DecodeSymbol(r, dcTable);
    if (dcSize < 0 || dcSize > 15) {
        return kErrStep;
    }
    const int32_t diff = dcSize != 0 ? ReceiveExtend(r, dcSize) : 0;
    *dcPredictor = static_cast<int16_t>(static_cast<uint16_t>(*dcPredictor + diff));
    coefficients[0] = *dcPredictor;
    int32_t k = 1;
    while (k < 64) {
        if (r->bits < 32) {
            FillBits(r, data, size, &p);
            *position = p;
        }
        const int32_t fast = acTable->fastAc[r->buffer >> (64 - kHuffmanLookaheadBits)];
        if (fast != 0) {
            // The packed run skips zeros, and the low 4 bits are code plus magnitude bits,
            // consumed in one step.
            k += (fast >> 4) & 15;
            if (k > 63) {
                return kErrStep;
            }
            Consume(r, fast & 15);
            coefficients[kZigzagToNatural[k++]] = static_cast<int16_t>(fast >> 8);
            continue;
        }
        const int32_t rs = DecodeSymbol(r, acTable);
        if (rs < 0) {
            return kErrStep;
        }
        const int32_t run = rs >> 4;
        const int32_t acSize = rs & 15;
        if (acSize == 0) {
            // Size 0 with run 15 is ZRL, 16 zeros. Any other run with size 0 ends the block.
            if (run != 15) {
                break;  // end of block
            }
            // This may pass 64, which ends the loop and is rejected after it. For example, k 50
            // becomes 66.
            k += 16;
            continue;
        }
        k += run;
        if (k > 63) {
            return kErrStep;
        }
        coefficients[kZigzagToNatural[k++]] = static_cast<int16_t>(ReceiveExtend(r, acSize));
    }
    // Padding sits in the lowest bits. Fewer remaining bits than padBits means some padding zeros
    // were consumed as data.
    if (k > 64 || r->padBits > r->bits) {
        return kErrStep;  // a zero run past the block end, or bits taken from beyond the data
    }
    *coefficientCount = k;
    return kOk;
}

}  // namespace

int HuffmanDecodeBlock(const uint8_t* data, int32_t size, int32_t* position,
                       const HuffmanDecodeTable* dcTable, const HuffmanDecodeTable* acTable,
                       int16_t* dcPredictor, HuffmanBitReader* reader, int16_t coefficients[64],
                       int32_t* coefficientCount) {
    if (data == nullptr || position == nullptr || dcTable == nullptr || acTable == nullptr ||
        dcPredictor == nullptr || reader == nullptr || coefficients == nullptr) {
        return kErrNullPointer;
    }
    if (size <= 0 || *position < 0 || *position > size) {
        return kErrBadLength;
    }
    // The block is zeroed before any decoding, so a failed block leaves zeros except for
    // coefficients already written.
    __builtin_memset(coefficients, 0, 64 * sizeof(int16_t));
    if (reader->padBits > reader->bits) {
        return kErrStep;  // an earlier block already ran past the data
    }
    // The reader is written back even on failure, so a later call sees padBits and fails at the
    // check above.
    HuffmanBitReader r = *reader;
    int32_t count = 0;
    const int status =
        DecodeBlockBody(data, size, position, dcTable, acTable, dcPredictor, &r, coefficients, &count);
    *reader = r;
    // The count is optional and only written on success.
    if (status == kOk && coefficientCount != nullptr) {
        *coefficientCount = count;
    }
    return status;
}

}  // namespace image
