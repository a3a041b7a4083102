#include "driver/controls/uvc_controls.h"

#include "driver/classlayer/usb_transport.h"
#include "driver/front/camera_context.h"

namespace {

// The transport writes the byte count of a deferred transfer back through the length pointer once the
// worker has run, long after our frame is gone; a deferred request gets one of the context's cells
// instead, taken in turn.
PULONG DeferredLengthCell(CameraContext* Context, ULONG Length) {
    ControlsState& state = Context->Controls;
    const ULONG slot = static_cast<ULONG>(
        InterlockedIncrement(ControlsLong(&state, offsetof(ControlsState, DeferredLengthNext))));
    ULONG* cell =
        ControlsUlong(&state, offsetof(ControlsState, DeferredLengths)) + slot % kDeferredLengthCells;
    *cell = Length;
    return cell;
}

// One control transfer of the given URB function. Below DISPATCH_LEVEL a reply shorter than
// MinimumReply fails and the bytes the device left out are zeroed, so nobody mistakes stale contents
// for the answer.
bool Submit(CameraContext* Context, USHORT Kind, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
            ULONG Length, UCHAR DirectionIn, ULONG MinimumReply) {
    if (Context == nullptr || Context->DeviceRemoved != 0) {
        return false;
    }
    const bool deferred = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    ULONG moved = Length;
    PULONG lengthCell = Length == 0 ? nullptr : deferred ? DeferredLengthCell(Context, Length) : &moved;
    // The transport takes the function code from the context when the request is built, also when it
    // defers the transfer, so the previous code can come back at once.
    const USHORT saved = Context->ControlRequestKind;
    Context->ControlRequestKind = Kind;
    const NTSTATUS status =
        SendControlRequest(Context, Request, Value, Index, Buffer, lengthCell, DirectionIn);
    Context->ControlRequestKind = saved;
    if (!NT_SUCCESS(status)) {
        return false;
    }
    if (status == STATUS_PENDING || !DirectionIn || Length == 0) {
        return true;
    }
    if (moved < Length) {
        RtlZeroMemory(static_cast<PUCHAR>(Buffer) + moved, Length - moved);
    }
    return moved >= MinimumReply;
}

bool ClassRequest(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                  ULONG Length, UCHAR DirectionIn) {
    return Submit(Context, kControlKindClassInterface, Request, Value, Index, Buffer, Length, DirectionIn,
                  Length);
}

// The helpers below make several requests in a row from buffers on their own stack. Asked for above
// PASSIVE_LEVEL, one runs later on a worker thread from a copy of its arguments, and reports success
// now, as a deferred single request does.
enum class Helper : UCHAR {
    RangeRead,
    Discovery,
    Read8,
    Write8,
    Write16,
    Gain,
    ProcessingUnit,
    TerminalByte,
    ExposureTime
};

struct HelperCall {
    Helper Kind;
    UCHAR Selector;
    USHORT Index;     // wIndex of a range read
    USHORT Register;  // or a gain's variable address
    USHORT Value;
    LONG Long;  // a processing-unit value, or an exposure property value
    PVOID Out;  // ControlRange* of a range read, PUCHAR of a register read
};
static_assert(sizeof(HelperCall) <= kControlWorkArgumentBytes);

void RunHelper(CameraContext* Context, PVOID Argument) {
    HelperCall call;
    RtlCopyMemory(&call, Argument, sizeof(call));
    switch (call.Kind) {
        case Helper::RangeRead:
            ReadControlRange(Context, call.Selector, call.Index, static_cast<ControlRange*>(call.Out));
            break;
        case Helper::Discovery:
            DiscoverExtensionUnit(Context);
            break;
        case Helper::Read8:
            XuReadRegister8(Context, call.Register, static_cast<PUCHAR>(call.Out));
            break;
        case Helper::Write8:
            XuWriteRegister8(Context, call.Register, static_cast<UCHAR>(call.Value));
            break;
        case Helper::Write16:
            XuWriteRegister16(Context, call.Register, call.Value);
            break;
        case Helper::Gain:
            WriteWhiteBalanceGain(Context, call.Register, call.Value);
            break;
        case Helper::ProcessingUnit:
            SetProcessingUnitControl(Context, call.Selector, call.Long, call.Value);
            break;
        case Helper::TerminalByte:
            SetCameraTerminalByte(Context, call.Selector, static_cast<UCHAR>(call.Value));
            break;
        case Helper::ExposureTime:
            SetExposureTime(Context, call.Long);
            break;
    }
}

// True when the caller may go on at once: PASSIVE_LEVEL. Above it the call is queued (*Deferred says
// whether that worked) and the caller returns.
bool RunsNow(CameraContext* Context, const HelperCall& Call, bool* Deferred) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        return true;
    }
    *Deferred = Context != nullptr && Context->DeviceRemoved == 0 &&
                DeferControlWork(Context, RunHelper, &Call, sizeof(Call)) == STATUS_PENDING;
    return false;
}

// GET_INFO answers one byte on most cameras although two are asked for; the other four need both.
bool ReadRangeField(CameraContext* Context, UCHAR Request, UCHAR Selector, USHORT Index, SHORT* Field) {
    UCHAR reply[2] = {};
    const ULONG minimum = Request == kUvcGetInfo ? 1 : sizeof(reply);
    if (!Submit(Context, kControlKindClassInterface, Request, ControlSelectorValue(Selector), Index, reply,
                sizeof(reply), TRUE, minimum)) {
        return false;
    }
    *Field = static_cast<SHORT>(reply[0] | reply[1] << 8);
    return true;
}

bool XuSet(CameraContext* Context, UCHAR Selector, PVOID Data, ULONG Length) {
    return UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(Selector), Context->Device.XuIndex, Data,
                         Length);
}

void StoreLe16(PUCHAR Out, USHORT Value) {
    Out[0] = static_cast<UCHAR>(Value);
    Out[1] = static_cast<UCHAR>(Value >> 8);
}

// 100-us units by exposure exponent 0, -1, ... -13: 1 s halved per step, rounded up.
constexpr ULONG kExposureTimes[] = {10000, 5000, 2500, 1250, 625, 313, 157, 79, 40, 20, 10, 5, 3, 2};

}  // namespace

bool UvcSetControl(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                   ULONG Length) {
    return ClassRequest(Context, Request, Value, Index, Buffer, Length, FALSE);
}

bool UvcGetControl(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                   ULONG Length) {
    return ClassRequest(Context, Request, Value, Index, Buffer, Length, TRUE);
}

bool SetProcessingUnitControl(CameraContext* Context, UCHAR Selector, LONG Value, ULONG Bytes) {
    bool deferred = false;
    if (!RunsNow(Context,
                 {Helper::ProcessingUnit, Selector, 0, 0, static_cast<USHORT>(Bytes), Value, nullptr},
                 &deferred)) {
        return deferred;
    }
    UCHAR data[2];
    StoreLe16(data, static_cast<USHORT>(Value));
    return UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(Selector), kProcessingUnitIndex, data,
                         Bytes < sizeof(data) ? Bytes : sizeof(data));
}

bool SetCameraTerminalByte(CameraContext* Context, UCHAR Selector, UCHAR Value) {
    bool deferred = false;
    if (!RunsNow(Context, {Helper::TerminalByte, Selector, 0, 0, Value, 0, nullptr}, &deferred)) {
        return deferred;
    }
    return UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(Selector), kCameraTerminalIndex, &Value,
                         sizeof(Value));
}

bool SetExposureTime(CameraContext* Context, LONG ExposureProperty) {
    bool deferred = false;
    if (!RunsNow(Context, {Helper::ExposureTime, 0, 0, 0, 0, ExposureProperty, nullptr}, &deferred)) {
        return deferred;
    }
    const ULONG time = ExposureTimeFromProperty(ExposureProperty);
    UCHAR data[4];
    StoreLe16(data, static_cast<USHORT>(time));
    StoreLe16(data + 2, static_cast<USHORT>(time >> 16));
    return UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(kCtExposureTimeAbsolute),
                         kCameraTerminalIndex, data, sizeof(data));
}

bool VendorRead(CameraContext* Context, USHORT Register, PVOID Buffer, PULONG Length) {
    if (Context == nullptr || Context->DeviceRemoved != 0 || Length == nullptr) {
        return false;
    }
    // The caller's length is the transport's length cell: it learns how many bytes came.
    return NT_SUCCESS(SendControlRequest(Context, 0, 0, Register, Buffer, Length, TRUE));
}

bool VendorWrite(CameraContext* Context, USHORT Register, USHORT Value) {
    if (Context == nullptr || Context->DeviceRemoved != 0) {
        return false;
    }
    return NT_SUCCESS(SendControlRequest(Context, 0, Value, Register, nullptr, nullptr, FALSE));
}

bool VendorTransfer(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                    ULONG Length, UCHAR DirectionIn) {
    if (Context == nullptr) {
        return false;
    }
    return Submit(Context, Context->ControlRequestKind, Request, Value, Index, Length != 0 ? Buffer : nullptr,
                  Length, DirectionIn, DirectionIn ? Length : 0);
}

bool VendorCommandRead(CameraContext* Context, USHORT Address, PVOID Buffer) {
    if (Context == nullptr) {
        return false;
    }
    return Submit(Context, Context->ControlRequestKind, kVendorRegisterRequest, Address, 1, Buffer, 2, TRUE,
                  2);
}

bool VendorCommandWrite(CameraContext* Context, USHORT Address, PVOID Buffer) {
    if (Context == nullptr) {
        return false;
    }
    return Submit(Context, Context->ControlRequestKind, kVendorRegisterRequest, Address, 0, Buffer, 2, FALSE,
                  0);
}

bool ReadControlRange(CameraContext* Context, UCHAR Selector, USHORT Index, ControlRange* Range) {
    bool deferred = false;
    if (Range == nullptr) {
        return false;
    }
    if (!RunsNow(Context, {Helper::RangeRead, Selector, Index, 0, 0, 0, Range}, &deferred)) {
        return deferred;
    }
    SHORT value = 0;
    if (ReadRangeField(Context, kUvcGetInfo, Selector, Index, &value)) {
        Range->Info = value;
    }
    if (ReadRangeField(Context, kUvcGetMin, Selector, Index, &value)) {
        Range->Minimum = value;
    }
    if (ReadRangeField(Context, kUvcGetMax, Selector, Index, &value)) {
        Range->Maximum = value;
    }
    if (ReadRangeField(Context, kUvcGetRes, Selector, Index, &value)) {
        Range->Resolution = value;
    }
    if (!ReadRangeField(Context, kUvcGetDef, Selector, Index, &value)) {
        return false;
    }
    Range->Default = value;
    return true;
}

bool DiscoverExtensionUnit(CameraContext* Context) {
    bool deferred = false;
    if (!RunsNow(Context, {Helper::Discovery, 0, 0, 0, 0, 0, nullptr}, &deferred)) {
        return deferred;
    }
    UCHAR probe = 0;
    const bool unit3 = UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(kXuProbe), kXuIndexUnit3,
                                     &probe, sizeof(probe));
    Context->Device.XuIndex = unit3 ? kXuIndexUnit3 : kXuIndexUnit4;
    return unit3;
}

bool XuReadRegister8(CameraContext* Context, USHORT Register, PUCHAR Value) {
    bool deferred = false;
    if (Value == nullptr) {
        return false;
    }
    if (!RunsNow(Context, {Helper::Read8, 0, 0, Register, 0, 0, Value}, &deferred)) {
        return deferred;
    }
    UCHAR address[2];
    StoreLe16(address, Register);
    if (!XuSet(Context, kXuRegister8Address, address, sizeof(address))) {
        return false;
    }
    UCHAR data = 0;
    if (!UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(kXuRegister8Data), Context->Device.XuIndex,
                       &data, sizeof(data))) {
        return false;
    }
    *Value = data;
    return true;
}

bool XuWriteRegister8(CameraContext* Context, USHORT Register, UCHAR Value) {
    bool deferred = false;
    if (!RunsNow(Context, {Helper::Write8, 0, 0, Register, Value, 0, nullptr}, &deferred)) {
        return deferred;
    }
    UCHAR address[2];
    StoreLe16(address, Register);
    return XuSet(Context, kXuRegister8Address, address, sizeof(address)) &&
           XuSet(Context, kXuRegister8Data, &Value, sizeof(Value));
}

bool XuWriteRegister16(CameraContext* Context, USHORT Register, USHORT Value) {
    bool deferred = false;
    if (!RunsNow(Context, {Helper::Write16, 0, 0, Register, Value, 0, nullptr}, &deferred)) {
        return deferred;
    }
    UCHAR address[2];
    UCHAR data[2];
    StoreLe16(address, Register);
    StoreLe16(data, Value);
    return XuSet(Context, kXuRegister16Address, address, sizeof(address)) &&
           XuSet(Context, kXuRegister16Data, data, sizeof(data));
}

bool WriteWhiteBalanceGain(CameraContext* Context, USHORT VariableAddress, USHORT Value) {
    // One deferred job for both writes, so that no other register access comes between them.
    bool deferred = false;
    if (!RunsNow(Context, {Helper::Gain, 0, 0, VariableAddress, Value, 0, nullptr}, &deferred)) {
        return deferred;
    }
    return XuWriteRegister16(Context, kGainAddressRegister, VariableAddress) &&
           XuWriteRegister16(Context, kGainDataRegister, Value);
}

ULONG ExposureTimeFromProperty(LONG Value) {
    if (Value > 0 || Value <= -static_cast<LONG>(sizeof(kExposureTimes) / sizeof(kExposureTimes[0]))) {
        return 1;
    }
    return kExposureTimes[-Value];
}
