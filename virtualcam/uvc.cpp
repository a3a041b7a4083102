/*
 * Shapes class-request data. AnswerGet checks a GET's wLength against a control's bytes, and
 * TakeSetData checks a SET's data stage; in strict mode both demand exact lengths. EncodeValue and
 * DecodeValue convert between integers and little-endian control bytes.
 */
#include "virtualcam/uvc.h"

namespace virtualcam {

// With a 2-byte value and wLength 4, this replies with 2 bytes, or stalls with kErrUnknown when
// strict.
ControlOutcome AnswerGet(std::vector<uint8_t> value, uint16_t wLength, bool strict) {
    if (wLength < value.size() || (strict && wLength != value.size())) {
        return ControlOutcome::Stall(uvc::kErrUnknown);
    }
    return ControlOutcome::Reply(std::move(value));
}

bool TakeSetData(const std::vector<uint8_t>& data, uint16_t wLength, size_t size, bool strict,
                 std::vector<uint8_t>& taken) {
    // The data stage is what arrived, whatever wLength claimed.
    const size_t arrived = data.size() < wLength ? data.size() : wLength;
    // Bytes beyond size are dropped. With wLength 4, 2 bytes arrived and size 2, the data is
    // accepted unless strict.
    if (arrived < size || (strict && (arrived != size || wLength != size))) {
        return false;
    }
    taken.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
}

std::vector<uint8_t> EncodeValue(int32_t value, size_t size) {
    std::vector<uint8_t> bytes(size);
    const uint32_t bits = static_cast<uint32_t>(value);
    // Bytes past the fourth are zero and are never sign-extended; a size below 4 truncates.
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = i < 4 ? static_cast<uint8_t>(bits >> (8 * i)) : 0;
    }
    return bytes;
}

int32_t DecodeValue(const std::vector<uint8_t>& bytes, bool isSigned) {
    const size_t size = bytes.size() < 4 ? bytes.size() : 4;
    uint32_t bits = LoadLe(bytes.data(), size);
    // Sign-extends short values: {0xFE} gives -2 when signed and 254 otherwise; no bytes give 0.
    if (isSigned && size > 0 && size < 4 && (bytes[size - 1] & 0x80) != 0) {
        bits |= ~0u << (8 * size);
    }
    return static_cast<int32_t>(bits);
}

}  // namespace virtualcam
