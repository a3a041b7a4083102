// The record of the private property set: the same 4200 bytes go in and come back for every id. Which
// parameter-area slots an id reads or fills is the id's own business; the two range layouts that many
// ids answer with are laid out here.
#pragma once

#include <ntddk.h>
#include <ks.h>
#include <stddef.h>

inline constexpr GUID PROPSETID_CUSTOM_PROP = {
    0x755742BA, 0xC3AD, 0x450A, {0xBF, 0x7B, 0x8E, 0x4F, 0x9D, 0x20, 0xA8, 0x30}};
inline constexpr ULONG kCustomPropertyCount = 53;  // ids 0 to 52

inline constexpr ULONG kCustomParameterBytes = 72;
inline constexpr ULONG kCustomDataBytes = 4096;

struct CustomPropRecord {
    KSPROPERTY Property;
    ULONG Reserved;
    LONG Value;
    UCHAR Parameters[kCustomParameterBytes];  // bytes, 32-bit or 64-bit slots as each id says
    UCHAR Data[kCustomDataBytes];
};
static_assert(sizeof(CustomPropRecord) == 4200);
static_assert(offsetof(CustomPropRecord, Value) == 28);
static_assert(offsetof(CustomPropRecord, Parameters) == 32);
static_assert(offsetof(CustomPropRecord, Data) == 104);
inline constexpr ULONG kCustomPropRecordSize = sizeof(CustomPropRecord);

// Slots are named by their offset in the record, as the property pages know them.
inline LONG CustomSlot32(const CustomPropRecord& Record, ULONG Offset) {
    LONG value;
    RtlCopyMemory(&value, reinterpret_cast<const UCHAR*>(&Record) + Offset, sizeof(value));
    return value;
}
inline LONGLONG CustomSlot64(const CustomPropRecord& Record, ULONG Offset) {
    LONGLONG value;
    RtlCopyMemory(&value, reinterpret_cast<const UCHAR*>(&Record) + Offset, sizeof(value));
    return value;
}
inline void SetCustomSlot32(CustomPropRecord& Record, ULONG Offset, LONG Value) {
    RtlCopyMemory(reinterpret_cast<UCHAR*>(&Record) + Offset, &Value, sizeof(Value));
}
inline void SetCustomSlot64(CustomPropRecord& Record, ULONG Offset, LONGLONG Value) {
    RtlCopyMemory(reinterpret_cast<UCHAR*>(&Record) + Offset, &Value, sizeof(Value));
}

// Wide range: 64-bit maximum, minimum, step, default, flags (1 auto, 2 manual), capabilities (1 auto,
// 2 manual, 3 both).
struct WideRange {
    LONGLONG Maximum;
    LONGLONG Minimum;
    LONGLONG Step;
    LONGLONG Default;
    LONGLONG Flags;
    LONGLONG Capabilities;
};
void FillWideRange(CustomPropRecord& Record, const WideRange& Range);

// Compact range: Value is the minimum, then 32-bit maximum, step, default, capabilities (2 manual,
// 3 auto and manual) and a 64-bit extra slot.
struct CompactRange {
    LONG Minimum;
    LONG Maximum;
    LONG Step;
    LONG Default;
    LONG Capabilities;
    LONGLONG Extra;
};
void FillCompactRange(CustomPropRecord& Record, const CompactRange& Range);
