// Registry access for the settings: typed reads that never trust the stored type or length, writes that
// create a missing key, and the product-named key paths. Everything here runs at PASSIVE_LEVEL and
// takes no pool.
#pragma once

#include <ntddk.h>

#include "driver/front/driver_wide.h"

// The product keys are named after ProductName (driver_wide.h); while it is empty they are out of reach
// (reads fail, writes are dropped).

enum class ProductKey : UCHAR {
    Control,       // driver options
    ControlSave,   // only its path is handed to the property pages
    VideoProcAmp,  // the camera settings
    UserControl,   // under the current user's hive
    Default,
    Buffer,
    Snap,
    VendorCommand,
    Guid,
    GoodFrame,
};

// Room for any product key path, terminator included.
inline constexpr ULONG kKeyPathChars = 96;

// The key's path for RelativeTo (RTL_REGISTRY_ABSOLUTE, or RTL_REGISTRY_USER for the user's key).
// False when there is no product name.
bool ProductKeyPath(ProductKey Key, PWSTR Buffer, ULONG BufferBytes, PULONG RelativeTo);

// "<service key>\Param", the driver's own key (product name, parameter file, selective suspend), for
// RTL_REGISTRY_ABSOLUTE: the service key DriverEntry kept, cut to its 260 characters, plus "\Param".
inline constexpr ULONG kParamKeyPathChars = kSavedRegistryPathBytes / sizeof(WCHAR) + 7;
void ParamKeyPath(WCHAR (&Path)[kParamKeyPathChars]);

// A REG_DWORD value; false when the key or value is missing or the value is of another type.
bool ReadRegistryDword(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, PULONG Value);
// A REG_SZ or REG_EXPAND_SZ value into Buffer, terminated. *Chars (may be null) receives its length in
// characters without terminators; false when missing, of another type, or longer than BufferChars - 1
// (Buffer then holds as much as fits).
bool ReadRegistryString(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, PWSTR Buffer, ULONG BufferChars,
                        PULONG Chars);
// Writes a REG_DWORD, creating the key (and its parents) when it is missing.
bool WriteRegistryDword(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, ULONG Value);

bool ReadProductDword(ProductKey Key, PCWSTR Name, PULONG Value);
bool WriteProductDword(ProductKey Key, PCWSTR Name, ULONG Value);

inline bool ReadProductDword(ProductKey Key, const char16_t* Name, PULONG Value) {
    return ReadProductDword(Key, reinterpret_cast<PCWSTR>(Name), Value);
}
inline bool WriteProductDword(ProductKey Key, const char16_t* Name, ULONG Value) {
    return WriteProductDword(Key, reinterpret_cast<PCWSTR>(Name), Value);
}
