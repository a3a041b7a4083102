// USB Video Class numbers the camera speaks (UVC 1.0/1.1 names), the little-endian byte helpers, and
// the answer shape shared by every class-request handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace virtualcam {

namespace uvc {

// Class-specific request codes.
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kGetLen = 0x85;
constexpr uint8_t kGetInfo = 0x86;
constexpr uint8_t kGetDef = 0x87;

// VC_REQUEST_ERROR_CODE_CONTROL values.
constexpr uint8_t kErrNone = 0x00;
constexpr uint8_t kErrNotReady = 0x01;
constexpr uint8_t kErrWrongState = 0x02;
constexpr uint8_t kErrPower = 0x03;
constexpr uint8_t kErrOutOfRange = 0x04;
constexpr uint8_t kErrInvalidUnit = 0x05;
constexpr uint8_t kErrInvalidControl = 0x06;
constexpr uint8_t kErrInvalidRequest = 0x07;
constexpr uint8_t kErrInvalidValue = 0x08;
constexpr uint8_t kErrUnknown = 0xFF;  // also: a wLength the control does not have

// Video-control interface controls (entity 0).
constexpr uint8_t kVcVideoPowerMode = 0x01;
constexpr uint8_t kVcRequestErrorCode = 0x02;

// Camera terminal selectors.
constexpr uint8_t kCtAeMode = 0x02;
constexpr uint8_t kCtAePriority = 0x03;
constexpr uint8_t kCtExposureAbsolute = 0x04;
constexpr uint8_t kCtFocusAbsolute = 0x06;
constexpr uint8_t kCtFocusAuto = 0x08;
constexpr uint8_t kCtPrivacy = 0x11;

// Processing unit selectors.
constexpr uint8_t kPuBacklight = 0x01;
constexpr uint8_t kPuBrightness = 0x02;
constexpr uint8_t kPuContrast = 0x03;
constexpr uint8_t kPuGain = 0x04;
constexpr uint8_t kPuPowerLine = 0x05;
constexpr uint8_t kPuHue = 0x06;
constexpr uint8_t kPuSaturation = 0x07;
constexpr uint8_t kPuSharpness = 0x08;
constexpr uint8_t kPuGamma = 0x09;
constexpr uint8_t kPuWhiteBalanceTemperature = 0x0A;
constexpr uint8_t kPuWhiteBalanceTemperatureAuto = 0x0B;
constexpr uint8_t kPuWhiteBalanceComponent = 0x0C;
constexpr uint8_t kPuWhiteBalanceComponentAuto = 0x0D;
constexpr uint8_t kPuHueAuto = 0x10;

// Extension unit selectors of the register protocol.
constexpr uint8_t kXuProbe = 0x01;
constexpr uint8_t kXuAddress8 = 0x02;
constexpr uint8_t kXuData8 = 0x03;
constexpr uint8_t kXuAddress16 = 0x04;
constexpr uint8_t kXuData16 = 0x05;

// Video-streaming interface selectors.
constexpr uint8_t kVsProbe = 0x01;
constexpr uint8_t kVsCommit = 0x02;
constexpr uint8_t kVsStillProbe = 0x03;
constexpr uint8_t kVsStillCommit = 0x04;
constexpr uint8_t kVsStillTrigger = 0x05;
constexpr uint8_t kVsStreamErrorCode = 0x06;

// Descriptor types and subtypes.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint8_t kVcHeader = 0x01;
constexpr uint8_t kVcInputTerminal = 0x02;
constexpr uint8_t kVcOutputTerminal = 0x03;
constexpr uint8_t kVcProcessingUnit = 0x05;
constexpr uint8_t kVcExtensionUnit = 0x06;
constexpr uint8_t kVsInputHeader = 0x01;
constexpr uint8_t kVsStillImageFrame = 0x03;
constexpr uint8_t kVsFormatUncompressed = 0x04;
constexpr uint8_t kVsFrameUncompressed = 0x05;
constexpr uint8_t kVsFormatMjpeg = 0x06;
constexpr uint8_t kVsFrameMjpeg = 0x07;
constexpr uint8_t kVsColorFormat = 0x0D;
constexpr uint8_t kVsFormatFrameBased = 0x10;
constexpr uint8_t kVsFrameFrameBased = 0x11;

// Payload header bits (bmHeaderInfo).
constexpr uint8_t kHeaderFid = 0x01;
constexpr uint8_t kHeaderEof = 0x02;
constexpr uint8_t kHeaderPts = 0x04;
constexpr uint8_t kHeaderScr = 0x08;
constexpr uint8_t kHeaderSti = 0x20;
constexpr uint8_t kHeaderErr = 0x40;
constexpr uint8_t kHeaderEoh = 0x80;
constexpr size_t kPayloadHeaderLength = 12;

}  // namespace uvc

inline void PutLe16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    PutLe16(out, value & 0xFFFF);
    PutLe16(out, value >> 16);
}

inline void StoreLe16(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLe32(uint8_t* out, uint32_t value) {
    StoreLe16(out, value & 0xFFFF);
    StoreLe16(out + 2, value >> 16);
}

inline uint32_t LoadLe(const uint8_t* in, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) {
        value = (value << 8) | in[i];
    }
    return value;
}

// The answer of one class request: data for a GET, or a stall with the request error code it leaves.
struct ControlOutcome {
    bool ok = false;
    uint8_t error = uvc::kErrNone;
    std::vector<uint8_t> data;

    static ControlOutcome Stall(uint8_t error) { return {false, error, {}}; }
    static ControlOutcome Done() { return {true, uvc::kErrNone, {}}; }
    static ControlOutcome Reply(std::vector<uint8_t> bytes) {
        return {true, uvc::kErrNone, std::move(bytes)};
    }
};

inline bool IsGetRequest(uint8_t bRequest) {
    return (bRequest & 0x80) != 0;
}

// Answers a GET whose control holds `value` (its exact bytes). A longer wLength gets the control's bytes
// (a short reply) unless `strict`; a shorter one stalls.
ControlOutcome AnswerGet(std::vector<uint8_t> value, uint16_t wLength, bool strict);

// Checks a SET_CUR's data stage against the control's size; on success `taken` holds `size` bytes.
bool TakeSetData(const std::vector<uint8_t>& data, uint16_t wLength, size_t size, bool strict,
                 std::vector<uint8_t>& taken);

// The value as `size` little-endian bytes, and back (sign-extended when `isSigned`).
std::vector<uint8_t> EncodeValue(int32_t value, size_t size);
int32_t DecodeValue(const std::vector<uint8_t>& bytes, bool isSigned);

}  // namespace virtualcam
