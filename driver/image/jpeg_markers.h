// JPEG interchange markers (ITU-T T.81 B.1.1.3) and the bounded readers the decoder parses frames
// with. Every byte comes from the camera, so every read is checked against the data that holds it.
#pragma once

#include <stdint.h>

#include "driver/image/image_status.h"

namespace image {

inline constexpr uint8_t kMarkerSof0 = 0xC0;  // baseline sequential
inline constexpr uint8_t kMarkerSof1 = 0xC1;  // extended sequential
inline constexpr uint8_t kMarkerSof2 = 0xC2;  // progressive
inline constexpr uint8_t kMarkerSof3 = 0xC3;  // lossless
inline constexpr uint8_t kMarkerDht = 0xC4;
inline constexpr uint8_t kMarkerRst0 = 0xD0;
inline constexpr uint8_t kMarkerRst7 = 0xD7;
inline constexpr uint8_t kMarkerSoi = 0xD8;
inline constexpr uint8_t kMarkerEoi = 0xD9;
inline constexpr uint8_t kMarkerSos = 0xDA;
inline constexpr uint8_t kMarkerDqt = 0xDB;
inline constexpr uint8_t kMarkerDri = 0xDD;
inline constexpr uint8_t kMarkerApp0 = 0xE0;
inline constexpr uint8_t kMarkerApp14 = 0xEE;
inline constexpr uint8_t kMarkerCom = 0xFE;
inline constexpr uint8_t kMarkerTem = 0x01;  // stands alone, like SOI

inline bool IsRestartMarker(int32_t marker) {
    return marker >= kMarkerRst0 && marker <= kMarkerRst7;
}

// Markers that carry no length field.
inline bool IsStandaloneMarker(int32_t marker) {
    return marker == kMarkerSoi || marker == kMarkerEoi || marker == kMarkerTem || IsRestartMarker(marker);
}

// A search or a segment that runs past the end of the data gives kErrTruncated, a length field that
// cannot be right (below 2) kErrSegmentLength.

struct JpegReader {
    const uint8_t* data;
    int32_t size;
    int32_t position;
};

// Moves past the next marker and returns its code: skips bytes up to a 0xFF, any 0xFF fill bytes,
// and 0xFF 0x00 pairs (stuffed data, not a marker). kErrTruncated when the data ends first.
int32_t FindNextMarker(JpegReader* reader);

// The payload of one marker segment, read front to back without ever passing its end.
struct SegmentReader {
    const uint8_t* data;
    int32_t remaining;

    bool ReadU8(uint8_t* value) {
        if (remaining < 1) {
            return false;
        }
        *value = *data++;
        --remaining;
        return true;
    }
    bool ReadU16(uint16_t* value) {
        if (remaining < 2) {
            return false;
        }
        *value = static_cast<uint16_t>((data[0] << 8) | data[1]);
        data += 2;
        remaining -= 2;
        return true;
    }
    bool Skip(int32_t count) {
        if (count < 0 || remaining < count) {
            return false;
        }
        data += count;
        remaining -= count;
        return true;
    }
    bool StartsWith(const char* text, int32_t length) const {
        return remaining >= length && __builtin_memcmp(data, text, static_cast<uint32_t>(length)) == 0;
    }
};

// Opens the segment that starts at the reader's position (its 16-bit length counts itself) and
// moves the reader past it. kErrTruncated when the length or the payload runs past the data,
// kErrSegmentLength for a length below 2.
int OpenSegment(JpegReader* reader, SegmentReader* segment);

}  // namespace image
