// Baseline Huffman entropy coding of 8x8 blocks (ITU-T T.81 F.1.2) into a byte-stuffed scan.
#pragma once

#include <stdint.h>

namespace image {

// Code of each symbol: (length << 16) | code, 0 for a symbol the table does not hold.
struct HuffmanEncodeTable {
    uint32_t entry[256];
};

// Bits not yet written out: the low `bitCount` bits (at most 63) of the accumulator.
struct HuffmanBitWriter {
    uint64_t accumulator;
    int32_t bitCount;
};

// Builds the encoding table from a DHT segment's 16 code-length counts and its values (T.81 Annex C).
// A table whose counts overrun the code space, whose codes include an all-1-bits word (reserved, and
// indistinguishable from the flush padding) or that lists a symbol twice gives kErrStep.
int HuffmanEncodeTableBuild(const uint8_t* counts, const uint8_t* values, int32_t valueCount,
                            HuffmanEncodeTable* table);

int HuffmanEncodeStateInit(HuffmanBitWriter* writer);

// Appends one block (64 quantised coefficients in natural order) at output[*position], advancing
// *position and the DC predictor. With `coefficients` null it flushes instead: the pending bits go out
// padded with 1 bits to a byte boundary. Every 0xFF byte is followed by a stuffed 0x00. Returns
// kErrOutputFull, without writing past `capacity`, when the output is full, and kErrStep for a
// coefficient the tables cannot code.
int HuffmanEncodeBlock(const int16_t* coefficients, int32_t* dcPredictor, const HuffmanEncodeTable* dcTable,
                       const HuffmanEncodeTable* acTable, HuffmanBitWriter* writer, uint8_t* output,
                       int32_t capacity, int32_t* position);

}  // namespace image
