// Huffman decoding of sequential JPEG scans (ITU-T T.81 F.2.2): building decoding tables from the
// counts and values of a DHT segment, and decoding one 8 x 8 block of coefficients.
#pragma once

#include <stdint.h>

#include "driver/image/image_status.h"

namespace image {

inline constexpr int32_t kHuffmanLookaheadBits = 10;
inline constexpr int32_t kHuffmanLookaheadSize = 1 << kHuffmanLookaheadBits;

// A built decoding table. Codes up to kHuffmanLookaheadBits long resolve with one lookup; AC codes
// whose magnitude bits also fit are resolved with the coefficient value in the same lookup.
struct HuffmanDecodeTable {
    uint16_t lookup[kHuffmanLookaheadSize];  // (code length << 8) | value, 0 for a longer code
    int16_t fastAc[kHuffmanLookaheadSize];   // (coefficient << 8) | (run << 4) | bits used, or 0
    int32_t maxCode[18];                     // largest code of each length, -1 when none
    int32_t valueOffset[17];                 // value index minus code, per length
    int32_t valueCount;
    uint8_t values[256];
};

// Bit reader over entropy-coded data. Bits are held MSB first; once the data ends (at a marker or at
// the end of the buffer) zero bits are appended and counted, so that a block which needs them can be
// reported as running out of data instead of decoding past the end.
struct HuffmanBitReader {
    uint64_t buffer;
    int32_t bits;     // valid bits in buffer, appended zeros included
    int32_t padBits;  // zero bits appended after the data ended
    int32_t atEnd;    // 1 once a marker or the end of the data was reached
};

// A block that cannot be decoded (bad code, run past the block end, data exhausted) gives kErrStep,
// a table that cannot be built (too many codes for their lengths, over 256 values) kErrHuffmanTable.

// Size of the storage a decoding table needs; HuffmanDecodeTableBuild fills storage of this size.
int32_t HuffmanDecodeTableSize();

int HuffmanDecodeStateInit(HuffmanBitReader* reader);

// Builds a table from 16 code-length counts and their values (T.81 C.2, F.2.2.3). valueCount is the
// number of values the caller holds; it must cover the counts.
int HuffmanDecodeTableBuild(const uint8_t counts[16], const uint8_t* values, int32_t valueCount,
                            HuffmanDecodeTable* table);

// Decodes one block in natural order at *position of data[0..size): clears the block, decodes the DC
// difference into *dcPredictor and the AC coefficients. Never reads outside the data. On success
// *coefficientCount (when given) is one past the last zigzag index decoded.
int HuffmanDecodeBlock(const uint8_t* data, int32_t size, int32_t* position,
                       const HuffmanDecodeTable* dcTable, const HuffmanDecodeTable* acTable,
                       int16_t* dcPredictor, HuffmanBitReader* reader, int16_t coefficients[64],
                       int32_t* coefficientCount);

}  // namespace image
