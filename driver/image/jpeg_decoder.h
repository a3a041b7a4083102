// The MJPEG frame decoder: one JPEG interchange stream from the camera (sequential DCT, 8-bit, one
// interleaved scan; grey, 4:4:4, 4:2:2 or 4:2:0 YCbCr, or RGB) into a top-down 3-byte B, G, R picture.
#pragma once

#include <stdint.h>

#include "driver/image/image_status.h"

#include "driver/image/jpeg_huffman_decode.h"
#include "driver/image/jpeg_idct.h"

namespace image {

// The reason a frame failed is kept in JpegDecoderState::lastError (an ImageStatus);
// DecodeMjpegFrame itself returns 0 or 1.

// Largest width or height accepted; anything larger is refused before any work.
inline constexpr int32_t kJpegMaxDimension = 8192;

// Where the decoder's tables and per-frame buffers come from. The driver passes non-paged pool;
// allocate returns nullptr on failure, and every failure is handled.
struct JpegDecoderMemory {
    void* (*allocate)(void* context, uint32_t bytes);
    void (*release)(void* context, void* block);
    void* context;
};

enum JpegColourSpace : int32_t {
    kJpegColourUnknown = 0,
    kJpegColourGrey = 1,
    kJpegColourRgb = 2,
    kJpegColourYCbCr = 4,
    kJpegColourCmyk = 5,
    kJpegColourYcck = 6,
};

struct JpegComponent {
    uint8_t id;
    uint8_t horizontal;  // sampling factors from the frame header
    uint8_t vertical;
    uint8_t quantTable;
    uint8_t dcTable;  // from the scan header
    uint8_t acTable;
    uint8_t upsampleH;  // 1 or 2
    uint8_t upsampleV;
    int16_t dcPredictor;
    int32_t sampleWidth;  // samples that hold picture, before padding to whole blocks
    int32_t sampleHeight;
    uint8_t* samples;  // one MCU row of samples, `sampleStride` bytes per line
    int32_t sampleStride;
    uint8_t* pendingLine;  // 4:2:0: the last line of the previous MCU row
};

struct HuffmanTableStore;

// One per camera, zero-initialised by its owner; survives between frames only for the processor
// choice, the memory source and the preloaded tables.
struct JpegDecoderState {
    JpegDecoderMemory memory;

    // Reader over the frame.
    const uint8_t* data;
    int32_t dataSize;
    int32_t position;

    // Output description.
    uint8_t* destination;
    uint32_t destinationCapacity;
    int32_t outWidth;
    int32_t outHeight;
    int32_t outComponents;
    int32_t outStride;  // 3 * width rounded up to a multiple of 4
    int32_t outBitsPerChannel;
    int32_t outColour;  // 3: B, G, R

    // Frame header.
    int32_t precision;
    uint16_t frameHeight;
    uint16_t frameWidth;
    int32_t componentCount;
    int32_t codingMode;  // 0 sequential, 1 progressive, 2 lossless
    JpegComponent components[4];
    int32_t samplingClass;  // 0 all 1 x 1, 1 4:2:2, 2 4:2:0, 3 unsupported
    int32_t colourSpace;

    // MCU geometry.
    int32_t mcuWidth;
    int32_t mcuHeight;
    int32_t mcusPerRow;
    int32_t mcuRows;
    int32_t paddedWidth;
    int32_t paddedHeight;
    int32_t padRight;
    int32_t padBottom;

    // Application segments.
    int32_t jfifPresent;
    uint8_t jfifMajor;
    uint8_t jfifMinor;
    uint8_t densityUnits;
    uint16_t densityX;
    uint16_t densityY;
    uint8_t thumbnailWidth;
    uint8_t thumbnailHeight;
    int32_t jfxxPresent;
    uint8_t jfxxExtension;
    int32_t adobePresent;
    uint16_t adobeVersion;
    uint16_t adobeFlags0;
    uint16_t adobeFlags1;
    uint8_t adobeTransform;
    char* comment;  // zero-terminated copy of the last COM segment of this frame
    int32_t commentLength;

    // Restart intervals.
    uint16_t restartInterval;
    uint16_t restartCountdown;
    int32_t restartCounter;  // 0..7

    // Scan header.
    int32_t scanComponentCount;
    int32_t scanComponents[4];  // frame component index of each scan component, in scan order
    int32_t spectralStart;
    int32_t spectralEnd;
    int32_t approximationHigh;
    int32_t approximationLow;
    int32_t scanDataStart;

    // Quantisation tables.
    uint16_t quantRaw[4][64];
    DequantTable dequant[4];
    uint8_t quantDefined[4];

    // Huffman tables: the store holds all eight slots; `standardTablesPreloaded` means the Annex K
    // tables sit in slots 0 and 1 and DHT segments are skipped.
    HuffmanTableStore* huffmanStore;
    uint8_t dcDefined[4];
    uint8_t acDefined[4];
    int32_t standardTablesPreloaded;
    HuffmanBitReader bitReader;

    // Per-frame working memory (sample lines, upsampled lines, one coefficient block).
    void* workBlock;
    uint8_t* upsampled[2];
    uint8_t* pendingLuma;
    int16_t* coefficients;

    int32_t dispatchChosen;
    int32_t lastMarker;
    int32_t lastError;  // internal code of the last frame, 0 on success
};

// The camera set-up allocates the record as a fixed 3896-byte block.
static_assert(sizeof(JpegDecoderState) <= 3896, "the decoder context is allocated with 3896 bytes");

// Sets where tables and buffers come from; call once after zeroing the record.
void SetJpegDecoderMemory(JpegDecoderState* state, const JpegDecoderMemory& memory);

// Decodes one frame into `destination` (capacity in bytes), rows `outStride` apart. Returns 0 and the
// picture's size, or 1 (sizes 0) with the reason in state->lastError. The first call selects the
// processor variants for `processorClass`.
int DecodeMjpegFrame(int32_t length, const uint8_t* data, uint8_t* destination, uint32_t destinationCapacity,
                     int32_t* width, int32_t* height, int32_t processorClass, JpegDecoderState* state);

// Builds the four typical tables of T.81 K.3 (DC 0 and AC 0 luminance, DC 1 and AC 1 chrominance);
// from then on the decoder ignores DHT segments. 0, kErrStep, or kErrNoState.
int LoadStandardHuffmanTables(JpegDecoderState* state);

// Frees the Huffman tables; the owner calls it before freeing the record.
void ReleaseHuffmanTables(JpegDecoderState* state);

// Bytes a destination needs for a width x height picture at the decoder's row stride.
uint32_t JpegDecodedSize(int32_t width, int32_t height);

}  // namespace image
