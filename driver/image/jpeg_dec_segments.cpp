// The marker segment readers of the decoder: frame header, tables, restart interval, application
// segments, comment and scan header.
#include "driver/image/image_status.h"
#include "driver/image/jpeg_dec_internal.h"

namespace image {
namespace {

// Opens a segment, mapping the reader's statuses onto the decoder's codes.
int Open(JpegReader* reader, SegmentReader* segment) {
    // Any status other than these two is returned as kOk, so callers only ever see kOk,
    // kErrTruncated or kErrSegmentLength from here.
    const int status = OpenSegment(reader, segment);
    if (status == kErrTruncated) {
        return kErrTruncated;
    }
    return status == kErrSegmentLength ? kErrSegmentLength : kOk;
}

bool IsSampled(const JpegComponent& c, int32_t h, int32_t v) {
    return c.horizontal == h && c.vertical == v;
}

// 0 when every component is 1 x 1, 1 for 4:2:2 (luma 2 x 1), 2 for 4:2:0 (luma 2 x 2), with the
// chroma components 1 x 1 and a fourth component sampled as the luma; 3 for anything else.
int32_t SamplingClass(const JpegDecoderState* state) {
    const JpegComponent* c = state->components;
    const int32_t n = state->componentCount;
    bool chromaFull = true;
    // Only components 1 and 2 are tested as chroma; with a single component the loop never runs
    // and chromaFull stays true.
    for (int32_t i = 1; i < n && i < 3; ++i) {
        chromaFull = chromaFull && IsSampled(c[i], 1, 1);
    }
    const bool fourthLikeLuma = n < 4 || IsSampled(c[3], c[0].horizontal, c[0].vertical);
    if (!chromaFull || !fourthLikeLuma) {
        return 3;
    }
    if (IsSampled(c[0], 1, 1)) {
        return 0;
    }
    if (IsSampled(c[0], 2, 1)) {
        return 1;
    }
    // Luma 1 x 2 with 1 x 1 chroma fails every test here and gets 3, as does luma 2 x 2 with 2 x 1
    // chroma, which already fails at the chromaFull check.
    return IsSampled(c[0], 2, 2) ? 2 : 3;
}

// Rejects a zero or over-large dimension first, then compares the size from JpegDecodedSize with
// the caller's buffer: 640 x 480 needs 1920 * 479 + 1920 = 921600 bytes.
int CheckPictureSize(const JpegDecoderState* state) {
    const int32_t w = state->frameWidth;
    const int32_t h = state->frameHeight;
    if (w == 0 || h == 0 || w > kJpegMaxDimension || h > kJpegMaxDimension) {
        return kErrUnsupported;  // a zero height would need a DNL segment
    }
    return JpegDecodedSize(w, h) > state->destinationCapacity ? kErrTooLarge : kOk;
}

// Reads three bytes per component: its id, a packed sampling byte and its quantization table
// number (0 to 3; whether that table is defined is not checked here). Ids are not compared with
// each other, and ReadScanHeader matches an id to the first component carrying it.
int ReadFrameComponents(JpegDecoderState* state, SegmentReader* segment) {
    for (int32_t i = 0; i < state->componentCount; ++i) {
        JpegComponent* c = &state->components[i];
        uint8_t sampling = 0;
        if (!segment->ReadU8(&c->id) || !segment->ReadU8(&sampling) || !segment->ReadU8(&c->quantTable)) {
            return kErrSegmentLength;
        }
        // High nibble is the horizontal factor, low nibble the vertical: 0x21 gives 2 x 1.
        c->horizontal = static_cast<uint8_t>(sampling >> 4);
        c->vertical = static_cast<uint8_t>(sampling & 15);
        if (c->horizontal == 0 || c->vertical == 0) {
            return kErrFrameComponents;
        }
        if (c->quantTable > 3) {
            return kErrQuantTableNumber;
        }
    }
    return kOk;
}

// Needs samplingClass already set. Components 1 and 2 get a horizontal factor of 2 for every class
// but 0 and a vertical factor of 2 only for class 2; components 0 and 3 stay 1 x 1. So 4:2:0 gives
// chroma 2 x 2 and 4:2:2 gives chroma 2 x 1.
void SetUpsampling(JpegDecoderState* state) {
    for (int32_t i = 0; i < state->componentCount; ++i) {
        const bool chroma = i == 1 || i == 2;
        state->components[i].upsampleH = static_cast<uint8_t>(chroma && state->samplingClass != 0 ? 2 : 1);
        state->components[i].upsampleV = static_cast<uint8_t>(chroma && state->samplingClass == 2 ? 2 : 1);
    }
}

// Reads scanComponentCount, so it must run after that field is set for the current scan. An Adobe
// segment decides first: transform 1 is YCbCr and 2 is YCCK whatever the count, 0 picks by count,
// any other value is unknown. Without one, 1 component is grey, 3 are YCbCr, 2 or 4 are unknown.
int32_t ScanColourSpace(const JpegDecoderState* state) {
    const int32_t n = state->scanComponentCount;
    if (state->adobePresent) {
        switch (state->adobeTransform) {
            case 1:
                return kJpegColourYCbCr;
            case 2:
                return kJpegColourYcck;
            case 0:
                return n == 1   ? kJpegColourGrey
                       : n == 3 ? kJpegColourRgb
                       : n == 4 ? kJpegColourCmyk
                                : kJpegColourUnknown;
            default:
                return kJpegColourUnknown;
        }
    }
    return n == 1 ? kJpegColourGrey : n == 3 ? kJpegColourYCbCr : kJpegColourUnknown;
}

}  // namespace

// Opening the segment is the whole skip; its body is never read.
int SkipSegment(JpegReader* reader) {
    SegmentReader segment;
    return Open(reader, &segment);
}

int ReadFrameHeader(JpegDecoderState* state, JpegReader* reader, int32_t marker) {
    SegmentReader segment;
    int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    // SOF3 alone takes the lossless rules: precision 2 to 16 and exactly one component. Every
    // other frame must have precision 8.
    const bool lossless = marker == kMarkerSof3;
    uint8_t precision = 0, count = 0;
    uint16_t height = 0, width = 0;
    if (!segment.ReadU8(&precision) || !segment.ReadU16(&height) || !segment.ReadU16(&width) ||
        !segment.ReadU8(&count)) {
        return kErrSegmentLength;
    }
    if (lossless ? (precision < 2 || precision > 16) : precision != 8) {
        return lossless ? kErrFrameComponents : kErrUnsupported;
    }
    if (count > 4) {
        return kErrFrameComponents;
    }
    if (lossless && count != 1) {
        return kErrUnsupported;
    }
    // The rest must hold exactly three bytes per component, neither more nor less.
    if (segment.remaining != 3 * count) {
        return kErrSegmentLength;
    }
    // Clearing first keeps sampling and table fields from an earlier frame header out of this one.
    // The fields below are written before the components are validated, so a failed header can
    // leave them set.
    __builtin_memset(state->components, 0, sizeof(state->components));
    state->precision = precision;
    state->frameHeight = height;
    state->frameWidth = width;
    state->componentCount = count;
    state->codingMode = marker == kMarkerSof2 ? 1 : (lossless ? 2 : 0);
    status = ReadFrameComponents(state, &segment);
    if (status != kOk) {
        return status;
    }
    status = CheckPictureSize(state);
    if (status != kOk) {
        return status;
    }
    // A single component must be 1 x 1; a grey frame sampled 2 x 2 is refused.
    if (count == 1 && !IsSampled(state->components[0], 1, 1)) {
        return kErrGreySampling;
    }
    state->samplingClass = SamplingClass(state);
    SetUpsampling(state);
    return kOk;
}

int ReadQuantTables(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    const int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    // One segment may carry several tables back to back. The unchecked ReadU8 is covered by
    // remaining being above zero.
    while (segment.remaining > 0) {
        uint8_t info = 0;
        segment.ReadU8(&info);
        const int32_t number = info & 15;
        // A nonzero high nibble selects 16-bit entries (128 bytes), otherwise 8-bit (64 bytes):
        // info 0x12 is table 2 with 16-bit entries.
        const bool wide = (info >> 4) != 0;
        if (number > 3) {
            return kErrQuantTableNumber;
        }
        if (segment.remaining < (wide ? 128 : 64)) {
            return kErrSegmentLength;
        }
        for (int32_t k = 0; k < 64; ++k) {
            uint8_t narrow = 0;
            uint16_t value = 0;
            if (wide) {
                segment.ReadU16(&value);
            } else {
                segment.ReadU8(&narrow);
                value = narrow;
            }
            state->quantRaw[number][k] = value;
        }
        // quantRaw is already overwritten if the build fails, but quantDefined is set only after a
        // successful build.
        if (DequantTableBuild(state->quantRaw[number], &state->dequant[number]) != kOk) {
            return kErrStep;
        }
        state->quantDefined[number] = 1;
    }
    return kOk;
}

int ReadHuffmanTables(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    // Each pass reads an info byte, 16 code-length counts and then as many symbol bytes as the
    // counts add up to; counts summing to 12 consume 12 more bytes.
    while (segment.remaining > 0) {
        uint8_t info = 0;
        uint8_t counts[16];
        segment.ReadU8(&info);
        if (segment.remaining < 16) {
            return kErrSegmentLength;
        }
        int32_t total = 0;
        for (int32_t i = 0; i < 16; ++i) {
            segment.ReadU8(&counts[i]);
            total += counts[i];
        }
        const int32_t number = info & 15;
        // At most 256 symbols, all inside the segment, and slot numbers 0 to 3; the class nibble
        // is only tested for zero.
        if (total > 256 || total > segment.remaining || number > 3) {
            return kErrHuffmanTable;
        }
        status = EnsureHuffmanStore(state);
        if (status != kOk) {
            return status;
        }
        const bool ac = (info >> 4) != 0;
        HuffmanDecodeTable* table = ac ? &state->huffmanStore->ac[number] : &state->huffmanStore->dc[number];
        uint8_t* defined = ac ? &state->acDefined[number] : &state->dcDefined[number];
        *defined = 0;
        if (HuffmanDecodeTableBuild(counts, segment.data, total, table) != kOk) {
            return kErrStep;
        }
        *defined = 1;
        segment.Skip(total);
    }
    return kOk;
}

int ReadRestartInterval(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    const int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    uint16_t interval = 0;
    if (segment.remaining != 2 || !segment.ReadU16(&interval)) {
        return kErrSegmentLength;
    }
    state->restartInterval = interval;
    state->restartCountdown = interval;
    return kOk;
}

int ReadApp0(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    const int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    // Five bytes are compared, the identifier plus its terminating zero; 14 bytes cover those five
    // and the nine bytes of fields read below. Thumbnail pixels after them are not read.
    if (segment.remaining >= 14 && segment.StartsWith("JFIF", 5)) {
        segment.Skip(5);
        state->jfifPresent = 1;
        segment.ReadU8(&state->jfifMajor);
        segment.ReadU8(&state->jfifMinor);
        segment.ReadU8(&state->densityUnits);
        segment.ReadU16(&state->densityX);
        segment.ReadU16(&state->densityY);
        segment.ReadU8(&state->thumbnailWidth);
        segment.ReadU8(&state->thumbnailHeight);
    }
    // Checked after the JFIF block, so one segment can set both; an APP0 with neither identifier
    // is accepted and ignored.
    if (segment.remaining >= 6 && segment.StartsWith("JFXX", 5)) {
        segment.Skip(5);
        state->jfxxPresent = 1;
        segment.ReadU8(&state->jfxxExtension);
    }
    return kOk;
}

int ReadApp14(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    const int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    // 12 bytes: the five-byte identifier, three 16-bit fields and the transform byte that
    // ScanColourSpace uses.
    if (segment.remaining >= 12 && segment.StartsWith("Adobe", 5)) {
        segment.Skip(5);
        state->adobePresent = 1;
        segment.ReadU16(&state->adobeVersion);
        segment.ReadU16(&state->adobeFlags0);
        segment.ReadU16(&state->adobeFlags1);
        segment.ReadU8(&state->adobeTransform);
    }
    return kOk;
}

int ReadComment(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    const int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    // Only the latest comment is kept; the earlier copy is released and the fields cleared first,
    // so an allocation failure leaves no comment.
    DecoderRelease(state, state->comment);
    state->comment = nullptr;
    state->commentLength = 0;
    // One extra byte holds a terminating zero; an empty comment still asks for one byte, which
    // DecoderAllocate needs since it refuses zero.
    char* copy = static_cast<char*>(DecoderAllocate(state, static_cast<uint32_t>(segment.remaining) + 1));
    if (copy == nullptr) {
        return kErrNoMemory;
    }
    __builtin_memcpy(copy, segment.data, static_cast<uint32_t>(segment.remaining));
    copy[segment.remaining] = '\0';
    state->comment = copy;
    state->commentLength = segment.remaining;
    return kOk;
}

int ReadScanHeader(JpegDecoderState* state, JpegReader* reader) {
    SegmentReader segment;
    const int status = Open(reader, &segment);
    if (status != kOk) {
        return status;
    }
    uint8_t count = 0;
    if (!segment.ReadU8(&count)) {
        return kErrSegmentLength;
    }
    // One to four components per scan; a scan outside codingMode 1 must name at least as many as
    // the frame has.
    if (count < 1 || count > 4) {
        return kErrScanComponentCount;
    }
    if (state->codingMode != 1 && count < state->componentCount) {
        return kErrUnsupported;
    }
    // Two bytes per component plus start, end and approximation bytes: three components need 9
    // bytes.
    if (segment.remaining != 2 * count + 3) {
        return kErrSegmentLength;
    }
    uint8_t used[4] = {};
    for (int32_t i = 0; i < count; ++i) {
        uint8_t id = 0, tables = 0;
        segment.ReadU8(&id);
        segment.ReadU8(&tables);
        int32_t index = 0;
        // Linear search by id; an id absent from the frame leaves index equal to componentCount,
        // and used rejects a repeat.
        while (index < state->componentCount && state->components[index].id != id) {
            ++index;
        }
        if (index == state->componentCount || used[index]) {
            return kErrScanComponent;
        }
        used[index] = 1;
        state->scanComponents[i] = index;
        // High nibble picks the DC table, low nibble the AC table; the numbers are not
        // range-checked here.
        state->components[index].dcTable = static_cast<uint8_t>(tables >> 4);
        state->components[index].acTable = static_cast<uint8_t>(tables & 15);
    }
    uint8_t start = 0, end = 0, approximation = 0;
    segment.ReadU8(&start);
    segment.ReadU8(&end);
    segment.ReadU8(&approximation);
    state->scanComponentCount = count;
    state->spectralStart = start;
    state->spectralEnd = end;
    state->approximationHigh = approximation >> 4;
    state->approximationLow = approximation & 15;
    state->colourSpace = ScanColourSpace(state);
    state->restartCounter = 0;
    state->restartCountdown = state->restartInterval;
    // The reader is now just past the header, so the scan's data begins here.
    state->scanDataStart = reader->position;
    return kOk;
}

}  // namespace image
