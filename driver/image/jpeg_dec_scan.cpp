// The decoder's sequential scan: MCU rows are Huffman-decoded and inverse-transformed into one MCU
// row of samples per component, then upsampled and colour-converted into the destination rows.
#include "driver/image/image_status.h"
#include "driver/image/jpeg_color.h"
#include "driver/image/jpeg_dec_internal.h"
#include "driver/image/jpeg_std_tables.h"
#include "driver/image/jpeg_upsample.h"

namespace image {
namespace {

// Bytes before each sample line: the upsamplers read one replicated sample left of the line.
constexpr int32_t kLineMargin = 16;

// 4:2:0 has the most: four luma blocks and one of each chroma component.
constexpr int32_t kMaxBlocksPerMcu = 6;

inline uint32_t Align32(uint32_t v) {
    return (v + 31) & ~31u;
}

inline uint8_t* Line(const JpegComponent& c, int32_t line) {
    return c.samples + static_cast<int64_t>(line) * c.sampleStride;
}

inline uint8_t* OutputRow(const JpegDecoderState* state, int32_t row) {
    return state->destination + static_cast<int64_t>(row) * state->outStride;
}

// The Huffman tables a component needs; slots 0 and 1 fall back to the typical tables when the frame
// defined none (cameras leave DHT out), any other missing table is an error.
int CheckHuffmanSlot(JpegDecoderState* state, int32_t slot, bool ac) {
    uint8_t* defined = ac ? state->acDefined : state->dcDefined;
    if (slot > 3) {
        return kErrStep;
    }
    if (defined[slot]) {
        return kOk;
    }
    if (slot > 1 || state->standardTablesPreloaded) {
        return kErrStep;
    }
    const int status = EnsureHuffmanStore(state);
    if (status != kOk) {
        return status;
    }
    const StdHuffmanTable& table = ac ? (slot == 0 ? kStdAcLuminance : kStdAcChrominance)
                                      : (slot == 0 ? kStdDcLuminance : kStdDcChrominance);
    HuffmanDecodeTable* target = ac ? &state->huffmanStore->ac[slot] : &state->huffmanStore->dc[slot];
    if (HuffmanDecodeTableBuild(table.counts, table.values, table.valueCount, target) != kOk) {
        return kErrStep;
    }
    defined[slot] = 1;
    return kOk;
}

int CheckScan(JpegDecoderState* state) {
    if (state->codingMode != 0 || state->samplingClass == 3) {
        return kErrUnsupported;
    }
    const int32_t n = state->componentCount;
    const int32_t colour = state->colourSpace;
    const bool convertible = (colour == kJpegColourGrey && n == 1) ||
                             ((colour == kJpegColourYCbCr || colour == kJpegColourRgb) && n == 3);
    if (!convertible) {
        return kErrUnsupported;  // CMYK, YCCK and unknown pictures have no B, G, R form
    }
    for (int32_t i = 0; i < n; ++i) {
        const JpegComponent& c = state->components[i];
        if (!state->quantDefined[c.quantTable]) {
            return kErrStep;
        }
        int status = CheckHuffmanSlot(state, c.dcTable, false);
        if (status == kOk) {
            status = CheckHuffmanSlot(state, c.acTable, true);
        }
        if (status != kOk) {
            return status;
        }
    }
    return kOk;
}

void SetGeometry(JpegDecoderState* state) {
    const int32_t w = state->frameWidth;
    const int32_t h = state->frameHeight;
    const int32_t maxH = state->samplingClass != 0 ? 2 : 1;
    const int32_t maxV = state->samplingClass == 2 ? 2 : 1;
    state->mcuWidth = 8 * maxH;
    state->mcuHeight = 8 * maxV;
    state->mcusPerRow = (w + state->mcuWidth - 1) / state->mcuWidth;
    state->mcuRows = (h + state->mcuHeight - 1) / state->mcuHeight;
    state->paddedWidth = state->mcusPerRow * state->mcuWidth;
    state->paddedHeight = state->mcuRows * state->mcuHeight;
    state->padRight = state->paddedWidth - w;
    state->padBottom = state->paddedHeight - h;
    for (int32_t i = 0; i < state->componentCount; ++i) {
        JpegComponent* c = &state->components[i];
        c->sampleWidth = (w * c->horizontal + maxH - 1) / maxH;
        c->sampleHeight = (h * c->vertical + maxV - 1) / maxV;
        c->sampleStride =
            static_cast<int32_t>(Align32(kLineMargin + state->mcusPerRow * c->horizontal * 8 + kLineMargin));
    }
    state->outWidth = w;
    state->outHeight = h;
    state->outComponents = state->componentCount;
    state->outStride = (3 * w + 3) & ~3;  // three bytes a pixel for every colour space, grey included
    state->outBitsPerChannel = 8;
    state->outColour = 3;
}

// One block for all MCU-row buffers. Sample lines start grey, so that blocks lost before anything
// was decoded show as grey instead of old pool contents.
int AllocateBuffers(JpegDecoderState* state) {
    const int32_t n = state->componentCount;
    const uint32_t wideLine = Align32(static_cast<uint32_t>(state->paddedWidth) + 64);
    const uint32_t coefficientBytes = kMaxBlocksPerMcu * 64 * sizeof(int16_t);
    uint32_t size = 32 + coefficientBytes;
    for (int32_t i = 0; i < n; ++i) {
        size += static_cast<uint32_t>(state->components[i].sampleStride) * state->components[i].vertical * 8;
    }
    if (state->samplingClass != 0) {
        size += 2 * wideLine;
    }
    if (state->samplingClass == 2) {
        size += wideLine + 2 * static_cast<uint32_t>(state->components[1].sampleStride);
    }
    uint8_t* block = static_cast<uint8_t*>(DecoderAllocate(state, size));
    if (block == nullptr) {
        return kErrNoMemory;
    }
    state->workBlock = block;
    __builtin_memset(block, 128, size);
    uint8_t* p = block + ((32 - (reinterpret_cast<uintptr_t>(block) & 31)) & 31);
    state->coefficients = reinterpret_cast<int16_t*>(p);
    p += coefficientBytes;
    for (int32_t i = 0; i < n; ++i) {
        JpegComponent* c = &state->components[i];
        c->samples = p + kLineMargin;
        p += static_cast<uint32_t>(c->sampleStride) * c->vertical * 8;
    }
    if (state->samplingClass != 0) {
        state->upsampled[0] = p;
        state->upsampled[1] = p + wideLine;
        p += 2 * wideLine;
    }
    if (state->samplingClass == 2) {
        state->pendingLuma = p;
        p += wideLine;
        for (int32_t i = 1; i < 3; ++i) {
            state->components[i].pendingLine = p + kLineMargin;
            p += state->components[i].sampleStride;
        }
    }
    return kOk;
}

// Restart: the entropy coder starts afresh after the next RST marker. Anything else there (a lost
// RST, EOI of a cut frame) fails the restart and leaves the reader at that marker, so the rest of
// the frame runs dry instead of decoding whatever follows.
bool ProcessRestart(JpegDecoderState* state) {
    HuffmanDecodeStateInit(&state->bitReader);
    for (int32_t i = 0; i < state->componentCount; ++i) {
        state->components[i].dcPredictor = 0;
    }
    JpegReader reader = {state->data, state->dataSize, state->position};
    const int32_t marker = FindNextMarker(&reader);
    if (marker < 0) {
        state->position = state->dataSize;
        return false;
    }
    if (!IsRestartMarker(marker)) {
        state->position = reader.position - 2;
        return false;
    }
    state->position = reader.position;
    state->restartCounter = (state->restartCounter + 1) & 7;
    return true;
}

struct DecodedBlock {
    IdctJob job;
    int32_t count;  // coefficients up to the last one coded; 1 for a block with only its DC term
};

// Reconstructs the decoded blocks of one MCU: flat blocks by a fill, the others two at a time.
int ReconstructBlocks(const DecodedBlock* blocks, int32_t n) {
    const IdctJob* waiting = nullptr;
    int status = kOk;
    for (int32_t i = 0; i < n && status == kOk; ++i) {
        const IdctJob& job = blocks[i].job;
        if (blocks[i].count == 1) {
            status = DequantInverseDctDcOnly8x8(job.coefficients[0], job.table, job.dst, job.stride);
        } else if (waiting != nullptr) {
            status = DequantInverseDct8x8Pair(*waiting, job);
            waiting = nullptr;
        } else {
            waiting = &job;
        }
    }
    if (status == kOk && waiting != nullptr) {
        status = DequantInverseDct8x8(waiting->coefficients, waiting->table, waiting->dst, waiting->stride);
    }
    return status != kOk ? kErrStep : kOk;
}

// Decodes the blocks of one MCU and reconstructs them; after a block fails, the blocks before it are
// still reconstructed.
int DecodeMcu(JpegDecoderState* state, int32_t mcuX) {
    DecodedBlock blocks[kMaxBlocksPerMcu];
    int32_t n = 0;
    int status = kOk;
    for (int32_t s = 0; s < state->scanComponentCount && status == kOk; ++s) {
        JpegComponent* c = &state->components[state->scanComponents[s]];
        const HuffmanDecodeTable* dc = &state->huffmanStore->dc[c->dcTable];
        const HuffmanDecodeTable* ac = &state->huffmanStore->ac[c->acTable];
        for (int32_t by = 0; by < c->vertical && status == kOk; ++by) {
            for (int32_t bx = 0; bx < c->horizontal && status == kOk; ++bx) {
                if (n == kMaxBlocksPerMcu) {
                    status = kErrUnsupported;  // sampling checks keep every MCU within this
                    break;
                }
                int16_t* coefficients = state->coefficients + 64 * n;
                int32_t count = 0;
                status = HuffmanDecodeBlock(state->data, state->dataSize, &state->position, dc, ac,
                                            &c->dcPredictor, &state->bitReader, coefficients, &count);
                if (status == kOk) {
                    uint8_t* dst = Line(*c, by * 8) + (mcuX * c->horizontal + bx) * 8;
                    blocks[n++] = DecodedBlock{
                        {coefficients, &state->dequant[c->quantTable], dst, c->sampleStride}, count};
                }
            }
        }
    }
    const int rebuilt = ReconstructBlocks(blocks, n);
    return status != kOk ? status : rebuilt;
}

// Decodes one MCU row. After a block fails, the MCUs up to the next restart point (or the end of the
// row) keep the samples the previous row left; a successful restart resumes decoding.
void DecodeMcuRow(JpegDecoderState* state) {
    bool lost = false;
    for (int32_t mcuX = 0; mcuX < state->mcusPerRow; ++mcuX) {
        if (state->restartInterval != 0) {
            if (state->restartCountdown == 0) {
                lost = !ProcessRestart(state);
                state->restartCountdown = state->restartInterval;
            }
            --state->restartCountdown;
        }
        if (!lost && DecodeMcu(state, mcuX) != kOk) {
            lost = true;
        }
    }
}

void ConvertRow(const JpegDecoderState* state, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                uint8_t* dst) {
    const int32_t w = state->outWidth;
    switch (state->colourSpace) {
        case kJpegColourYCbCr:
            YCbCrToBgr(ThreePlanes{{p0, p1, p2}, {w, w, w}}, w, 1, dst, 3 * w);
            break;
        case kJpegColourRgb:
            PlanesToPixels3(ThreePlanes{{p2, p1, p0}, {w, w, w}}, w, 1, dst, 3 * w);
            break;
        default:
            PlanesToPixels3(ThreePlanes{{p0, p0, p0}, {w, w, w}}, w, 1, dst, 3 * w);
            break;
    }
}

// Copies the edge samples of a chroma line into the margins the upsamplers read.
inline void ReplicateEdges(uint8_t* line, int32_t width) {
    line[-1] = line[0];
    line[width] = line[width - 1];
}

void EmitRowsFull(JpegDecoderState* state, int32_t mcuRow) {
    const JpegComponent* c = state->components;
    const bool colour = state->componentCount == 3;
    for (int32_t l = 0; l < 8; ++l) {
        const int32_t row = mcuRow * 8 + l;
        if (row >= state->outHeight) {
            break;
        }
        const uint8_t* luma = Line(c[0], l);
        ConvertRow(state, luma, colour ? Line(c[1], l) : luma, colour ? Line(c[2], l) : luma,
                   OutputRow(state, row));
    }
}

void EmitRowsH2V1(JpegDecoderState* state, int32_t mcuRow) {
    const JpegComponent* c = state->components;
    for (int32_t l = 0; l < 8; ++l) {
        const int32_t row = mcuRow * 8 + l;
        if (row >= state->outHeight) {
            break;
        }
        for (int32_t k = 0; k < 2; ++k) {
            uint8_t* chroma = Line(c[k + 1], l);
            ReplicateEdges(chroma, c[k + 1].sampleWidth);
            UpsampleRowH2V1(chroma, c[k + 1].sampleWidth, state->upsampled[k]);
        }
        ConvertRow(state, Line(c[0], l), state->upsampled[0], state->upsampled[1], OutputRow(state, row));
    }
}

// One output row of a 4:2:0 picture from its luma line and the nearer and farther chroma lines.
void EmitRowH2V2(JpegDecoderState* state, const uint8_t* luma, const uint8_t* const nearer[2],
                 const uint8_t* const farther[2], int32_t row) {
    for (int32_t k = 0; k < 2; ++k) {
        UpsampleRowH2V2(nearer[k], farther[k], state->components[k + 1].sampleWidth, state->upsampled[k]);
    }
    ConvertRow(state, luma, state->upsampled[0], state->upsampled[1], OutputRow(state, row));
}

// 4:2:0: output row 2r + 1 of an MCU row needs chroma line r + 1, which for the last line lies in the
// next MCU row; that output row is held back (its luma and chroma lines copied) until the next MCU
// row is decoded. Beyond the picture's last chroma line, the last one is repeated.
void EmitRowsH2V2(JpegDecoderState* state, int32_t mcuRow) {
    JpegComponent* c = state->components;
    const int32_t chromaLast = c[1].sampleHeight - 1;
    const int32_t chromaBase = mcuRow * 8;
    const bool lastRow = mcuRow == state->mcuRows - 1;
    const int32_t chromaWidth = c[1].sampleWidth;
    for (int32_t k = 1; k < 3; ++k) {
        for (int32_t l = 0; l < 8; ++l) {
            ReplicateEdges(Line(c[k], l), chromaWidth);
        }
    }
    const uint8_t* pending[2] = {c[1].pendingLine, c[2].pendingLine};
    if (mcuRow > 0) {
        const uint8_t* first[2] = {Line(c[1], 0), Line(c[2], 0)};
        EmitRowH2V2(state, state->pendingLuma, pending, first, mcuRow * 16 - 1);
    }
    for (int32_t r = 0; r < 8 && chromaBase + r <= chromaLast; ++r) {
        const int32_t row = mcuRow * 16 + 2 * r;
        const uint8_t* nearer[2] = {Line(c[1], r), Line(c[2], r)};
        const uint8_t* above[2] = {nearer[0], nearer[1]};
        if (r > 0) {
            above[0] = Line(c[1], r - 1);
            above[1] = Line(c[2], r - 1);
        } else if (mcuRow > 0) {
            above[0] = pending[0];
            above[1] = pending[1];
        }
        EmitRowH2V2(state, Line(c[0], 2 * r), nearer, above, row);
        if (row + 1 >= state->outHeight) {
            break;
        }
        if (r == 7 && !lastRow) {
            __builtin_memcpy(state->pendingLuma, Line(c[0], 15), static_cast<uint32_t>(state->outWidth));
            for (int32_t k = 1; k < 3; ++k) {
                __builtin_memcpy(c[k].pendingLine - 1, Line(c[k], 7) - 1,
                                 static_cast<uint32_t>(chromaWidth) + 2);
            }
            break;
        }
        const int32_t belowLine = chromaBase + r + 1 <= chromaLast ? r + 1 : r;
        const uint8_t* below[2] = {Line(c[1], belowLine), Line(c[2], belowLine)};
        EmitRowH2V2(state, Line(c[0], 2 * r + 1), nearer, below, row + 1);
    }
}

}  // namespace

int DecodeScan(JpegDecoderState* state, JpegReader* reader) {
    int status = CheckScan(state);
    if (status != kOk) {
        return status;
    }
    SetGeometry(state);
    status = AllocateBuffers(state);
    if (status != kOk) {
        return status;
    }
    if (HuffmanDecodeStateInit(&state->bitReader) != kOk) {
        return kErrStep;
    }
    for (int32_t i = 0; i < state->componentCount; ++i) {
        state->components[i].dcPredictor = 0;
    }
    state->position = state->scanDataStart;
    for (int32_t mcuRow = 0; mcuRow < state->mcuRows; ++mcuRow) {
        DecodeMcuRow(state);
        switch (state->samplingClass) {
            case 1:
                EmitRowsH2V1(state, mcuRow);
                break;
            case 2:
                EmitRowsH2V2(state, mcuRow);
                break;
            default:
                EmitRowsFull(state, mcuRow);
                break;
        }
    }
    reader->position = state->position;
    return kOk;
}

void ReleaseFrameBuffers(JpegDecoderState* state) {
    DecoderRelease(state, state->workBlock);
    state->workBlock = nullptr;
    DecoderRelease(state, state->comment);
    state->comment = nullptr;
    state->commentLength = 0;
    state->upsampled[0] = state->upsampled[1] = nullptr;
    state->pendingLuma = nullptr;
    state->coefficients = nullptr;
    for (int32_t i = 0; i < 4; ++i) {
        state->components[i].samples = nullptr;
        state->components[i].pendingLine = nullptr;
    }
}

}  // namespace image
