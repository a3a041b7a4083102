// Video-class control access: class-interface SET and GET requests on the camera's units and terminals,
// the vendor-device register requests, control range reads, the extension unit's register protocol and
// the exposure conversion. Everything the driver asks of the camera's controls goes through here.
//
// Every operation returns true on success and false on failure, never raises, and fails at once without
// bus traffic once the device is gone (CameraContext::DeviceRemoved). Called at DISPATCH_LEVEL, the
// request is deferred to a worker thread and reported as a success: Buffer (and a Length pointer) must
// then stay valid until the worker has run, and a GET's reply arrives later. The helpers that build
// their requests themselves (SET helpers, range read, extension-unit discovery and register access)
// are deferred whole with their arguments copied; only their out pointers must stay valid.
#pragma once

#include <ntddk.h>

#include "driver/controls/control_range.h"

struct CameraContext;

// Video-class request codes (bRequest).
inline constexpr UCHAR kUvcSetCur = 0x01;
inline constexpr UCHAR kUvcGetCur = 0x81;
inline constexpr UCHAR kUvcGetMin = 0x82;
inline constexpr UCHAR kUvcGetMax = 0x83;
inline constexpr UCHAR kUvcGetRes = 0x84;
inline constexpr UCHAR kUvcGetLen = 0x85;
inline constexpr UCHAR kUvcGetInfo = 0x86;
inline constexpr UCHAR kUvcGetDef = 0x87;

// URB function of the class-interface requests; the vendor requests use the context's usual kind
// (kControlKindVendorDevice).
inline constexpr USHORT kControlKindClassInterface = 0x1B;

// wIndex of the entities the driver addresses: (unit or terminal id << 8) | interface. The ids are fixed
// by the camera family, not taken from its descriptors.
inline constexpr USHORT kCameraTerminalIndex = 0x0100;
inline constexpr USHORT kProcessingUnitIndex = 0x0200;
inline constexpr USHORT kStreamingInterfaceIndex = 0x0001;
inline constexpr USHORT kXuIndexUnit3 = 0x0300;
inline constexpr USHORT kXuIndexUnit4 = 0x0400;

// Camera-terminal selectors.
inline constexpr UCHAR kCtAutoExposureMode = 0x02;      // 1 byte: 1 manual, 8 aperture priority
inline constexpr UCHAR kCtAutoExposurePriority = 0x03;  // 1 byte
inline constexpr UCHAR kCtExposureTimeAbsolute = 0x04;  // 4 bytes, 100-us units
inline constexpr UCHAR kCtFocusAbsolute = 0x06;         // 2 bytes
inline constexpr UCHAR kCtFocusAuto = 0x08;             // sent as 2 bytes, the first is the flag

// Processing-unit selectors; 2 bytes each except white-balance temperature auto (1 byte).
inline constexpr UCHAR kPuBacklightCompensation = 0x01;
inline constexpr UCHAR kPuBrightness = 0x02;
inline constexpr UCHAR kPuContrast = 0x03;
inline constexpr UCHAR kPuGain = 0x04;
inline constexpr UCHAR kPuPowerLineFrequency = 0x05;
inline constexpr UCHAR kPuHue = 0x06;
inline constexpr UCHAR kPuSaturation = 0x07;
inline constexpr UCHAR kPuSharpness = 0x08;
inline constexpr UCHAR kPuGamma = 0x09;
inline constexpr UCHAR kPuWhiteBalanceTemperature = 0x0A;
inline constexpr UCHAR kPuWhiteBalanceTemperatureAuto = 0x0B;

// Extension-unit selectors: the probe and the register protocol (addresses little-endian).
inline constexpr UCHAR kXuProbe = 0x01;              // 1 byte GET_CUR
inline constexpr UCHAR kXuRegister8Address = 0x02;   // 2 bytes
inline constexpr UCHAR kXuRegister8Data = 0x03;      // 1 byte
inline constexpr UCHAR kXuRegister16Address = 0x04;  // 2 bytes
inline constexpr UCHAR kXuRegister16Data = 0x05;     // 2 bytes

// Streaming-interface selector.
inline constexpr UCHAR kVsStillImageTrigger = 0x05;  // 1 byte

// Registers behind the extension unit.
inline constexpr USHORT kChipIdRegister = 0x20FF;
inline constexpr USHORT kGainAddressRegister = 0x098C;  // takes a white-balance gain's variable address
inline constexpr USHORT kGainDataRegister = 0x0990;     // then takes its value

// The vendor command pair that carries a register address in wValue and 2 data bytes.
inline constexpr UCHAR kVendorRegisterRequest = 8;

// wValue of a video-class control request: the selector in the high byte.
constexpr USHORT ControlSelectorValue(UCHAR Selector) {
    return static_cast<USHORT>(Selector << 8);
}

// Class-interface requests (bmRequestType 0x21 and 0xA1); Length is wLength. A GET whose reply is shorter
// than Length fails and zeroes the bytes the camera did not send.
bool UvcSetControl(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                   ULONG Length);
bool UvcGetControl(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                   ULONG Length);

// SET_CUR of a processing-unit control with the low Bytes (1 or 2) of Value, little-endian.
bool SetProcessingUnitControl(CameraContext* Context, UCHAR Selector, LONG Value, ULONG Bytes = 2);
// SET_CUR of a one-byte camera-terminal control.
bool SetCameraTerminalByte(CameraContext* Context, UCHAR Selector, UCHAR Value);
// SET_CUR of the camera terminal's exposure time for an exposure property value (4 bytes).
bool SetExposureTime(CameraContext* Context, LONG ExposureProperty);

// Vendor-device requests with bRequest 0 on a register address in wIndex: a read (bmRequestType 0xC0,
// wValue 0; *Length in: bytes wanted, out: bytes received) and a write of one byte in wValue with no
// data stage (bmRequestType 0x40).
bool VendorRead(CameraContext* Context, USHORT Register, PVOID Buffer, PULONG Length);
bool VendorWrite(CameraContext* Context, USHORT Register, USHORT Value);

// Any vendor-device request with a data stage of Length bytes (Length 0: none). A read that returns
// fewer bytes than asked fails, the missing bytes zeroed.
bool VendorTransfer(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                    ULONG Length, UCHAR DirectionIn);

// The bRequest 8 pair, wValue = address, 2 data bytes in Buffer: read with wIndex 1, write with wIndex 0.
// A read that returns fewer than 2 bytes fails.
bool VendorCommandRead(CameraContext* Context, USHORT Address, PVOID Buffer);
bool VendorCommandWrite(CameraContext* Context, USHORT Address, PVOID Buffer);

// GET_INFO, GET_MIN, GET_MAX, GET_RES, GET_DEF (2 bytes each) of one control, in that order. Succeeds when
// GET_DEF did; each field is stored only from a request that succeeded, so a failed read keeps the values
// already in *Range.
bool ReadControlRange(CameraContext* Context, UCHAR Selector, USHORT Index, ControlRange* Range);

// Sets the camera's XuIndex (CameraState): unit 3 when it answers a 1-byte GET_CUR of the probe selector,
// else unit 4. Returns whether unit 3 answered.
bool DiscoverExtensionUnit(CameraContext* Context);

// Register access through the camera's extension unit (its XuIndex). A read or write sends the address first
// and touches the data only when the address was taken.
bool XuReadRegister8(CameraContext* Context, USHORT Register, PUCHAR Value);
bool XuWriteRegister8(CameraContext* Context, USHORT Register, UCHAR Value);
bool XuWriteRegister16(CameraContext* Context, USHORT Register, USHORT Value);

// A white-balance gain lives at a sensor variable address: the address goes to kGainAddressRegister and,
// when that was taken, the value to kGainDataRegister.
bool WriteWhiteBalanceGain(CameraContext* Context, USHORT VariableAddress, USHORT Value);

// An exposure property value (a power-of-two exponent of seconds: 0 is 1 s, -1 is 1/2 s, ...) as the
// camera terminal's exposure time in 100-us units; values outside 0 to -13 give 1.
ULONG ExposureTimeFromProperty(LONG Value);
