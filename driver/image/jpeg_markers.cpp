/*
 * Finds markers and opens marker segments within a JpegReader's bounds. FindNextMarker leaves the
 * position just past the marker code. OpenSegment then reads the segment's length at that point
 * and moves past its payload.
 */
#include "driver/image/jpeg_markers.h"

namespace image {

int32_t FindNextMarker(JpegReader* reader) {
    int32_t p = reader->position;
    const int32_t size = reader->size;
    for (;;) {
        while (p < size && reader->data[p] != 0xFF) {
            ++p;
        }
        while (p < size && reader->data[p] == 0xFF) {
            ++p;
        }
        if (p >= size) {
            reader->position = size;
            return kErrTruncated;
        }
        const uint8_t code = reader->data[p++];
        // A 0x00 after 0xFF is stuffed data, so the search goes on. For FF 00 FF D9 it returns
        // 0xD9.
        if (code != 0x00) {
            reader->position = p;
            return code;
        }
    }
}

int OpenSegment(JpegReader* reader, SegmentReader* segment) {
    const int32_t p = reader->position;
    if (reader->size - p < 2) {
        return kErrTruncated;
    }
    // The big-endian length counts its own two bytes, so a length of 2 opens an empty payload.
    const int32_t length = (reader->data[p] << 8) | reader->data[p + 1];
    if (length < 2) {
        return kErrSegmentLength;
    }
    if (reader->size - p < length) {
        return kErrTruncated;
    }
    segment->data = reader->data + p + 2;
    segment->remaining = length - 2;
    reader->position = p + length;
    return 0;
}

}  // namespace image
