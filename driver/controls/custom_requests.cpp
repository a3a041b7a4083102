/*
 * Decodes pass-through requests packed into a custom property record's Value and runs them against
 * the camera through the vendor and UVC helpers. RunRawRequest splits the 32-bit command into an
 * operation byte, a 16-bit address and a low byte, then switches on the operation. Generic reads
 * and writes go to GenericRequest, which moves data in place inside the record.
 * RunExtensionUnitRequest splits the command into selector, request and length, and either sends
 * the record's data or reads into the extension block. Answers stay in the shared property state
 * (RawResult, RawBuffer, ExtensionBlock) for a later get to read back.
 */
#include "driver/controls/custom_requests.h"

#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

// Raw request operations (top byte of the command word).
enum RawOperation : UCHAR {
    // Each write code is its read code plus one, and the 0x20 pair runs the same code as the 0x10
    // pair.
    kRawCommandRead = 0x10,
    kRawCommandWrite = 0x11,
    kRawCommandReadAlias = 0x20,
    kRawCommandWriteAlias = 0x21,
    kRawRegisterRead = 0x40,
    kRawRegisterWrite = 0x41,
    kRawBlockRead = 0x80,
    kRawBlockWrite = 0x81,
    kRawGenericRead = 0xA0,
    kRawGenericWrite = 0xA1,
    kRawDriverFlag = 0xA8,
};

// The count comes from the command's low byte, so up to 255 can arrive; a block request above 64
// is skipped and still succeeds.
inline constexpr ULONG kRawBlockLimit = 64;
// A generic request's data starts in the parameter area: a read at its start, a write at its fifth byte.
inline constexpr ULONG kGenericReadStart = offsetof(CustomPropRecord, Parameters);
inline constexpr ULONG kGenericWriteStart = offsetof(CustomPropRecord, Parameters) + 4;

// Parameter words are little-endian byte pairs: for Index 1 with bytes 2 and 3 holding 0x10 and
// 0x02, the word is 0x0210.
USHORT ParameterWord(const CustomPropRecord& Record, ULONG Index) {
    return static_cast<USHORT>(Record.Parameters[2 * Index] | Record.Parameters[2 * Index + 1] << 8);
}

// Combines four bytes least significant first, so 01 00 00 80 gives 0x80000001, which is negative
// as a LONG.
LONG LittleEndianLong(const UCHAR* Bytes) {
    return static_cast<LONG>(static_cast<ULONG>(Bytes[0]) | static_cast<ULONG>(Bytes[1]) << 8 |
                             static_cast<ULONG>(Bytes[2]) << 16 | static_cast<ULONG>(Bytes[3]) << 24);
}

// The first parameter word becomes the transfer's value and the second its byte count. A read
// lands over the parameter area itself, including those two words; a write sends the bytes that
// follow them.
NTSTATUS GenericRequest(CameraContext* Context, CustomPropRecord& Record, UCHAR Operation, USHORT Address,
                        UCHAR Request) {
    PropertyState& state = Context->Controls.Properties;
    const bool read = Operation == kRawGenericRead;
    const ULONG start = read ? kGenericReadStart : kGenericWriteStart;
    const ULONG length = ParameterWord(Record, 1);
    // The bound is what remains of the record after start, so a write may carry four bytes fewer
    // than a read; nothing is sent when the check fails.
    if (length > sizeof(CustomPropRecord) - start) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR data = reinterpret_cast<PUCHAR>(&Record) + start;
    // The camera's answer does not matter to the caller: a failed read leaves what the record held.
    VendorTransfer(Context, Request, ParameterWord(Record, 0), Address, data, length, read);
    if (read) {
        // RawResult keeps only the first returned byte; the first kRawResultBytes bytes are
        // mirrored into RawBuffer for the get side.
        state.RawResult = Record.Parameters[0];
        RtlCopyMemory(state.RawBuffer, Record.Parameters, kRawResultBytes);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RunRawRequest(CameraContext* Context, CustomPropRecord& Record) {
    PropertyState& state = Context->Controls.Properties;
    const ULONG command = static_cast<ULONG>(Record.Value);
    // Example: Value 0x40123405 gives operation 0x40 (register read), address 0x1234 and low byte
    // 0x05.
    const UCHAR operation = static_cast<UCHAR>(command >> 24);
    const USHORT address = static_cast<USHORT>(command >> 8);
    const UCHAR low = static_cast<UCHAR>(command);
    UCHAR word[2] = {};
    switch (operation) {
        case kRawCommandRead:
        case kRawCommandReadAlias:
            // On success RawResult is the two bytes as a little-endian word; on failure RawResult
            // keeps its earlier value and RawBuffer is cleared.
            if (VendorCommandRead(Context, address, word)) {
                state.RawResult = word[0] | word[1] << 8;
            } else {
                RtlZeroMemory(state.RawBuffer, sizeof(state.RawBuffer));
            }
            break;
        case kRawCommandWrite:
        case kRawCommandWriteAlias:
            word[0] = Record.Parameters[0];
            word[1] = Record.Parameters[1];
            VendorCommandWrite(Context, address, word);
            break;
        case kRawRegisterRead: {
            ULONG length = 1;
            if (VendorRead(Context, address, word, &length)) {
                state.RawResult = word[0];
            }
            break;
        }
        case kRawRegisterWrite:
            // The low byte is the value written, so this path writes a single byte.
            VendorWrite(Context, address, low);
            break;
        case kRawBlockRead:
            // With a count above the limit nothing is read and RawBuffer keeps its contents; a
            // failed transfer clears the whole buffer.
            if (low <= kRawBlockLimit &&
                !VendorTransfer(Context, 0, 0, address, state.RawBuffer, low, TRUE)) {
                RtlZeroMemory(state.RawBuffer, sizeof(state.RawBuffer));
            }
            break;
        case kRawBlockWrite:
            if (low <= kRawBlockLimit) {
                VendorTransfer(Context, 0, 0, address, Record.Parameters, low, FALSE);
            }
            break;
        case kRawGenericRead:
        case kRawGenericWrite:
            // Here the low byte is the vendor request code, not a length; the length comes from
            // the record's second parameter word.
            return GenericRequest(Context, Record, operation, address, low);
        case kRawDriverFlag:
            state.RawRequestFlag = low;
            break;
        default:
            break;
    }
    return STATUS_SUCCESS;
}

// Example: Value 0x0A810001 gives selector 10, request 0x81 and length 1, which reads one byte.
NTSTATUS RunExtensionUnitRequest(CameraContext* Context, CustomPropRecord& Record) {
    PropertyState& state = Context->Controls.Properties;
    const ULONG command = static_cast<ULONG>(Record.Value);
    const UCHAR selector = static_cast<UCHAR>(command >> 24);
    const UCHAR request = static_cast<UCHAR>(command >> 16);
    const ULONG length = command & 0xFFFF;
    if (length > kCustomDataBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    // The request byte only chooses the direction; every set goes out as kUvcSetCur.
    if ((request & 0x80) == 0) {
        UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(selector), Context->Device.XuIndex, Record.Data, length);
        return STATUS_SUCCESS;
    }
    // Clearing first means bytes the camera did not fill read as zero when four are combined
    // below.
    RtlZeroMemory(state.ExtensionBlock, sizeof(state.ExtensionBlock));
    UvcGetControl(Context, request, ControlSelectorValue(selector), Context->Device.XuIndex, state.ExtensionBlock, length);
    // The length and current value of the two status selectors are single bytes.
    const bool singleByte =
        (selector == 10 || selector == 11) && (request == kUvcGetLen || request == kUvcGetCur);
    // For other answers the first four bytes form a little-endian LONG: 2C 01 00 00 gives 300.
    state.RawResult = singleByte ? state.ExtensionBlock[0] : LittleEndianLong(state.ExtensionBlock);
    return STATUS_SUCCESS;
}
