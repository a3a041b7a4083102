// The tables both JPEG directions share: the zigzag order, the example quantisation tables and the
// four typical Huffman tables that baseline JPEG offers (ITU-T T.81 K.1 and K.3). Cameras send MJPEG
// frames without DHT segments and rely on the decoder knowing these Huffman tables.
#pragma once

#include <stdint.h>

namespace image {

// kZigzagToNatural[k] is the natural (row-major) index of the k-th coefficient in zigzag order.
extern const uint8_t kZigzagToNatural[64];
// kNaturalToZigzag[n] is the zigzag position of the coefficient at natural index n.
extern const uint8_t kNaturalToZigzag[64];

// Example quantisation tables at quality 50, in zigzag order as they appear in a DQT segment.
extern const uint8_t kStdLuminanceQuant[64];
extern const uint8_t kStdChrominanceQuant[64];

// A Huffman table as a DHT segment carries it: counts[i] codes of length i + 1, then the values in
// order of increasing code length.
struct StdHuffmanTable {
    const uint8_t* counts;  // 16 entries
    const uint8_t* values;
    int32_t valueCount;
};

extern const StdHuffmanTable kStdDcLuminance;
extern const StdHuffmanTable kStdDcChrominance;
extern const StdHuffmanTable kStdAcLuminance;
extern const StdHuffmanTable kStdAcChrominance;

}  // namespace image
