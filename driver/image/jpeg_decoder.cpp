/*
 * Decodes one frame held in memory into a caller's buffer sized for three bytes per pixel, and
 * manages the decoder's memory and Huffman tables across frames. DecodeMjpegFrame checks its
 * arguments, picks the processor variants once per state, clears the previous frame's fields and
 * runs the marker loop, which hands each segment to its reader until the first scan header and
 * then decodes that scan. All memory goes through the allocate and release callbacks set by
 * SetJpegDecoderMemory, so they must be installed before decoding or preloading tables. The
 * Huffman table store is allocated lazily and outlives frames; LoadStandardHuffmanTables fills it
 * and makes the loop skip DHT segments until ReleaseHuffmanTables.
 */
#include "driver/image/jpeg_decoder.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_dec_internal.h"
#include "driver/image/jpeg_std_tables.h"

namespace image {
namespace {

// Clears everything a frame sets. The memory source, the table store, the preloaded tables, the
// processor choice and (when preloaded) the Huffman slots survive.
void ResetFrameState(JpegDecoderState* state) {
    state->data = nullptr;
    state->dataSize = 0;
    state->position = 0;
    state->destination = nullptr;
    state->destinationCapacity = 0;
    state->outWidth = 0;
    state->outHeight = 0;
    state->outComponents = 0;
    state->outStride = 0;
    state->outBitsPerChannel = 8;
    state->outColour = 3;
    state->precision = 8;
    state->frameHeight = 0;
    state->frameWidth = 0;
    state->componentCount = 0;
    state->codingMode = 0;
    __builtin_memset(state->components, 0, sizeof(state->components));
    state->samplingClass = 0;
    state->colourSpace = kJpegColourUnknown;
    state->mcuWidth = state->mcuHeight = state->mcusPerRow = state->mcuRows = 0;
    state->paddedWidth = state->paddedHeight = state->padRight = state->padBottom = 0;
    state->jfifPresent = state->jfxxPresent = state->adobePresent = 0;
    state->jfifMajor = state->jfifMinor = state->densityUnits = 0;
    state->densityX = state->densityY = 0;
    state->thumbnailWidth = state->thumbnailHeight = state->jfxxExtension = 0;
    state->adobeVersion = state->adobeFlags0 = state->adobeFlags1 = 0;
    state->adobeTransform = 0;
    state->comment = nullptr;
    state->commentLength = 0;
    state->restartInterval = state->restartCountdown = 0;
    state->restartCounter = 0;
    state->scanComponentCount = 0;
    state->spectralStart = state->spectralEnd = state->approximationHigh = state->approximationLow = 0;
    state->scanDataStart = 0;
    // Quantization tables never carry over between frames. Huffman slots carry over only when
    // preloaded, because DHT segments are then skipped; otherwise each frame must define its own,
    // though the store stays allocated.
    __builtin_memset(state->quantDefined, 0, sizeof(state->quantDefined));
    if (!state->standardTablesPreloaded) {
        __builtin_memset(state->dcDefined, 0, sizeof(state->dcDefined));
        __builtin_memset(state->acDefined, 0, sizeof(state->acDefined));
    }
    HuffmanDecodeStateInit(&state->bitReader);
    state->workBlock = nullptr;
    state->upsampled[0] = state->upsampled[1] = nullptr;
    state->pendingLuma = nullptr;
    state->coefficients = nullptr;
    state->lastMarker = 0;
}

// The marker loop: segments up to the first scan, which is decoded; the frame ends with it.
int RunMarkerLoop(JpegDecoderState* state, JpegReader* reader) {
    for (;;) {
        const int32_t marker = FindNextMarker(reader);
        if (marker < 0) {
            return kErrTruncated;
        }
        // Recorded before handling, so after a failure it names the marker being processed.
        state->lastMarker = marker;
        int status = kOk;
        switch (marker) {
            case kMarkerSof0:
            case kMarkerSof1:
            case kMarkerSof2:
            case kMarkerSof3:
                status = ReadFrameHeader(state, reader, marker);
                break;
            case kMarkerDht:
                // With standard tables preloaded, DHT segments in the stream are skipped and never
                // replace them.
                status =
                    state->standardTablesPreloaded ? SkipSegment(reader) : ReadHuffmanTables(state, reader);
                break;
            case kMarkerSoi:
            case kMarkerTem:
                break;
            case kMarkerEoi:
                return kErrTruncated;  // a frame that ends before any scan has no picture
            // The first scan ends the loop whether it succeeds or not; anything after it in the
            // data is never read.
            case kMarkerSos:
                status = ReadScanHeader(state, reader);
                return status != kOk ? status : DecodeScan(state, reader);
            case kMarkerDqt:
                status = ReadQuantTables(state, reader);
                break;
            case kMarkerDri:
                status = ReadRestartInterval(state, reader);
                break;
            case kMarkerApp0:
                status = ReadApp0(state, reader);
                break;
            case kMarkerApp14:
                status = ReadApp14(state, reader);
                break;
            case kMarkerCom:
                status = ReadComment(state, reader);
                break;
            default:
                // A restart marker met here only advances the counter modulo 8, so 7 wraps to 0.
                // Any other marker is skipped as a segment.
                if (IsRestartMarker(marker)) {
                    state->restartCounter = (state->restartCounter + 1) & 7;
                } else {
                    status = SkipSegment(reader);
                }
                break;
        }
        if (status != kOk) {
            return status;
        }
    }
}

// Fills slot 0 with the luminance and slot 1 with the chrominance tables; slots 2 and 3 are
// untouched. The caller must have allocated the store.
int BuildStandardTables(JpegDecoderState* state) {
    const StdHuffmanTable* const dc[2] = {&kStdDcLuminance, &kStdDcChrominance};
    const StdHuffmanTable* const ac[2] = {&kStdAcLuminance, &kStdAcChrominance};
    for (int32_t slot = 0; slot < 2; ++slot) {
        if (HuffmanDecodeTableBuild(dc[slot]->counts, dc[slot]->values, dc[slot]->valueCount,
                                    &state->huffmanStore->dc[slot]) != kOk ||
            HuffmanDecodeTableBuild(ac[slot]->counts, ac[slot]->values, ac[slot]->valueCount,
                                    &state->huffmanStore->ac[slot]) != kOk) {
            return kErrStep;
        }
        state->dcDefined[slot] = 1;
        state->acDefined[slot] = 1;
    }
    return kOk;
}

}  // namespace

void* DecoderAllocate(JpegDecoderState* state, uint32_t bytes) {
    // A missing allocator or a zero request both give null, which callers report as out of memory.
    if (state->memory.allocate == nullptr || bytes == 0) {
        return nullptr;
    }
    return state->memory.allocate(state->memory.context, bytes);
}

void DecoderRelease(JpegDecoderState* state, void* block) {
    if (block != nullptr && state->memory.release != nullptr) {
        state->memory.release(state->memory.context, block);
    }
}

int EnsureHuffmanStore(JpegDecoderState* state) {
    // Allocated once and kept across frames until ReleaseHuffmanTables frees it.
    if (state->huffmanStore == nullptr) {
        state->huffmanStore =
            static_cast<HuffmanTableStore*>(DecoderAllocate(state, sizeof(HuffmanTableStore)));
        if (state->huffmanStore == nullptr) {
            return kErrNoMemory;
        }
    }
    return kOk;
}

void SetJpegDecoderMemory(JpegDecoderState* state, const JpegDecoderMemory& memory) {
    if (state != nullptr) {
        state->memory = memory;
    }
}

uint32_t JpegDecodedSize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kJpegMaxDimension || height > kJpegMaxDimension) {
        return 0;
    }
    // Rows are padded to a multiple of 4 bytes but the last row is not: width 5, height 2 gives
    // stride (15 + 3) & ~3 = 16 and a size of 16 + 15 = 31. Invalid sizes give 0.
    const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    return stride * static_cast<uint32_t>(height - 1) + static_cast<uint32_t>(width) * 3;
}

int LoadStandardHuffmanTables(JpegDecoderState* state) {
    if (state == nullptr) {
        return kErrNoState;
    }
    // Cleared first so a failure leaves the flag off; the failure path frees the whole store,
    // including any tables read from a stream, and reports kErrStep even when allocation failed.
    state->standardTablesPreloaded = 0;
    if (EnsureHuffmanStore(state) != kOk || BuildStandardTables(state) != kOk) {
        ReleaseHuffmanTables(state);
        return kErrStep;
    }
    state->standardTablesPreloaded = 1;
    return kOk;
}

void ReleaseHuffmanTables(JpegDecoderState* state) {
    if (state == nullptr) {
        return;
    }
    DecoderRelease(state, state->huffmanStore);
    state->huffmanStore = nullptr;
    state->standardTablesPreloaded = 0;
    // Clearing the flags keeps any slot from being used after its store is freed.
    __builtin_memset(state->dcDefined, 0, sizeof(state->dcDefined));
    __builtin_memset(state->acDefined, 0, sizeof(state->acDefined));
}

int DecodeMjpegFrame(int32_t length, const uint8_t* data, uint8_t* destination, uint32_t destinationCapacity,
                     int32_t* width, int32_t* height, int32_t processorClass, JpegDecoderState* state) {
    // Outputs are zeroed first so every failure leaves 0 x 0.
    if (width != nullptr) {
        *width = 0;
    }
    if (height != nullptr) {
        *height = 0;
    }
    // Without a state the call fails with nothing recorded; the return value is only 0 or 1, with
    // the status kept in lastError.
    if (state == nullptr) {
        return 1;
    }
    // The processor class is applied on the first call with this state, even one that then fails
    // its checks; later values are ignored.
    if (!state->dispatchChosen) {
        SelectDispatchByProcessorClass(processorClass);
        state->dispatchChosen = 1;
    }
    if (data == nullptr || destination == nullptr || width == nullptr || height == nullptr) {
        state->lastError = kErrNullPointer;
        return 1;
    }
    if (length <= 0) {
        state->lastError = kErrBadLength;
        return 1;
    }
    ResetFrameState(state);
    state->data = data;
    state->dataSize = length;
    state->destination = destination;
    state->destinationCapacity = destinationCapacity;
    JpegReader reader = {data, length, 0};
    const int status = RunMarkerLoop(state, &reader);
    // Frame buffers are released on success and failure alike before the status is stored.
    ReleaseFrameBuffers(state);
    state->lastError = status;
    if (status != kOk) {
        return 1;
    }
    *width = state->outWidth;
    *height = state->outHeight;
    return 0;
}

}  // namespace image
