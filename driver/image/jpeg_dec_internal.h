// Shared between the decoder's files: the frame-level steps behind DecodeMjpegFrame.
#pragma once

#include <stdint.h>

#include "driver/image/jpeg_decoder.h"
#include "driver/image/jpeg_markers.h"

namespace image {

struct HuffmanTableStore {
    HuffmanDecodeTable dc[4];
    HuffmanDecodeTable ac[4];
};

void* DecoderAllocate(JpegDecoderState* state, uint32_t bytes);
void DecoderRelease(JpegDecoderState* state, void* block);

// Allocates the table store on first use; kErrNoMemory when it cannot.
int EnsureHuffmanStore(JpegDecoderState* state);

// Segment readers: each is entered with the reader just past its marker and leaves it past the
// segment. They return 0 or one of the kJpegErr codes.
int ReadFrameHeader(JpegDecoderState* state, JpegReader* reader, int32_t marker);
int ReadQuantTables(JpegDecoderState* state, JpegReader* reader);
int ReadHuffmanTables(JpegDecoderState* state, JpegReader* reader);
int ReadRestartInterval(JpegDecoderState* state, JpegReader* reader);
int ReadApp0(JpegDecoderState* state, JpegReader* reader);
int ReadApp14(JpegDecoderState* state, JpegReader* reader);
int ReadComment(JpegDecoderState* state, JpegReader* reader);
int ReadScanHeader(JpegDecoderState* state, JpegReader* reader);
int SkipSegment(JpegReader* reader);

// Checks that the scan can be decoded, allocates the MCU-row buffers and decodes it into the
// destination. Blocks that fail to decode leave their samples as the previous MCU row had them.
int DecodeScan(JpegDecoderState* state, JpegReader* reader);

// Releases the per-frame buffers and the comment.
void ReleaseFrameBuffers(JpegDecoderState* state);

}  // namespace image
