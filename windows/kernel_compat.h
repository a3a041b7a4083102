// Forced first into every kernel source of the Windows build (never the Linux one): mingw-w64's DDK
// headers in the order they need each other, then the few declarations of the documented Windows
// interface that those headers lack or get wrong. Each entry says which.
#pragma once

// wdm.h defines these two as static inline functions after intrin.h declared them extern inline, which
// C++ rejects; marking intrin.h's as defined leaves wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntddk.h>
#include <ntstrsafe.h>

// ksmedia.h names TCHAR, which only the user-mode headers declare; an ANSI build's choice.
typedef CHAR TCHAR;

// strmini.h declares StreamClassDeviceNotification with fixed event arguments; the real routine is
// variadic, like StreamClassStreamNotification. mingw's declaration is renamed out of the way.
#define StreamClassDeviceNotification MingwFixedArgumentsStreamClassDeviceNotification

// strmini.h and the USB headers declare the system's routines without C linkage.
extern "C" {
#include <strmini.h>
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
}
#include <ks.h>
#include <ksmedia.h>

#undef StreamClassDeviceNotification
extern "C" VOID STREAMAPI StreamClassDeviceNotification(
    STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);

// The AVX feature of the extended processor state under its documented name; ntddk.h has only the
// older XSTATE_GSSE, and writes its mask with an MSVC-only literal suffix that g++ rejects.
#ifndef XSTATE_AVX
#define XSTATE_AVX 2
#endif
#ifndef XSTATE_MASK_AVX
#define XSTATE_MASK_AVX (1ULL << XSTATE_AVX)
#endif

// basetyps.h makes `interface` a keyword for COM declarations; kernel code uses it as a plain name.
#undef interface

// Video subtypes missing from ksmedia.h: the FOURCC ones on the common media-subtype base, and RGB24.
#define STATIC_KSDATAFORMAT_SUBTYPE_YUY2 \
    0x32595559L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
#define STATIC_KSDATAFORMAT_SUBTYPE_MJPG \
    0x47504A4DL, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71
#define STATIC_KSDATAFORMAT_SUBTYPE_RGB24 \
    0xE436EB7DL, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70
extern "C" const GUID __declspec(selectany) KSDATAFORMAT_SUBTYPE_YUY2 = {STATIC_KSDATAFORMAT_SUBTYPE_YUY2};
extern "C" const GUID __declspec(selectany) KSDATAFORMAT_SUBTYPE_MJPG = {STATIC_KSDATAFORMAT_SUBTYPE_MJPG};
extern "C" const GUID __declspec(selectany) KSDATAFORMAT_SUBTYPE_RGB24 = {STATIC_KSDATAFORMAT_SUBTYPE_RGB24};

// The camera-control property that follows KSPROPERTY_CAMERACONTROL_FOCAL_LENGTH (18).
constexpr auto KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY =
    static_cast<KSPROPERTY_VIDCAP_CAMERACONTROL>(19);

// The driver's wide literals. WCHAR is wchar_t here; in the Linux build it is a 16-bit integer, since
// wchar_t has 32 bits there. So the driver writes u"..." and passes it through WSTR() or the char16_t
// forms of the routines that take literals, as the kernel stand-in offers them. Both are UTF-16 here,
// so each form is a cast on the way to the real routine.
inline PWSTR WSTR(const char16_t* Text) {
    return const_cast<PWSTR>(reinterpret_cast<PCWSTR>(Text));
}
#undef RTL_CONSTANT_STRING
template <size_t N>
inline UNICODE_STRING RTL_CONSTANT_STRING(const char16_t (&Text)[N]) {
    return UNICODE_STRING{(USHORT)((N - 1) * sizeof(WCHAR)), (USHORT)(N * sizeof(WCHAR)), WSTR(Text)};
}
inline VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, const char16_t* SourceString) {
    RtlInitUnicodeString(DestinationString, WSTR(SourceString));
}
inline NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, const char16_t* Source) {
    return RtlAppendUnicodeToString(Destination, WSTR(Source));
}
template <class... A>
inline NTSTATUS RtlStringCbPrintfW(PWSTR Destination, size_t DestinationBytes, const char16_t* Format,
                                   A... Args) {
    return RtlStringCbPrintfW(Destination, DestinationBytes, WSTR(Format), Args...);
}
inline NTSTATUS RtlStringCbCopyW(PWSTR Destination, size_t DestinationBytes, const char16_t* Source) {
    return RtlStringCbCopyW(Destination, DestinationBytes, WSTR(Source));
}
inline NTSTATUS RtlStringCbCatW(PWSTR Destination, size_t DestinationBytes, const char16_t* Source) {
    return RtlStringCbCatW(Destination, DestinationBytes, WSTR(Source));
}
inline NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, const char16_t* Path,
                                       PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                       PVOID Environment) {
    return RtlQueryRegistryValues(RelativeTo, WSTR(Path), QueryTable, Context, Environment);
}
inline NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, const char16_t* Path, const char16_t* ValueName,
                                      ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
    return RtlWriteRegistryValue(RelativeTo, WSTR(Path), WSTR(ValueName), ValueType, ValueData, ValueLength);
}
