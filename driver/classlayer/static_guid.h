// A GUID as a compile-time value. The kernel-streaming headers give each identifier twice: an object
// whose address tables may hold, and its fields as STATICGUIDOF(name); tables that hold the value
// itself build it from the fields.
#pragma once

#include <ks.h>

constexpr GUID StaticGuid(ULONG Data1, USHORT Data2, USHORT Data3, UCHAR B0, UCHAR B1, UCHAR B2, UCHAR B3,
                          UCHAR B4, UCHAR B5, UCHAR B6, UCHAR B7) {
    return GUID{Data1, Data2, Data3, {B0, B1, B2, B3, B4, B5, B6, B7}};
}
