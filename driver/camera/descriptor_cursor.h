// Bounded stepping through the class-specific descriptors of a configuration that came from the
// device. A descriptor is handed out only when its bLength is at least 2 and it lies whole before the
// end; the first one that does not stops the cursor for good, so a zero bLength cannot stall a walk and
// a lying one cannot lead it out of the buffer.
#pragma once

#include <ntddk.h>
#include <usb200.h>

#include "driver/classlayer/descriptor_reader.h"

inline constexpr UCHAR kCsInterface = 0x24;  // class-specific interface descriptor type

class DescriptorCursor {
public:
    DescriptorCursor(const UCHAR* position, const UCHAR* end) : position_(position), end_(end) {}

    // The descriptor at the position, or null at the end or at a malformed descriptor.
    const UCHAR* Peek() const {
        if (position_ >= end_) {
            return nullptr;
        }
        const ULONG left = (ULONG)(end_ - position_);
        if (left < 2 || position_[0] < 2 || position_[0] > left) {
            return nullptr;
        }
        return position_;
    }
    // Steps over the descriptor Peek() returned; at the end it does nothing.
    void Skip() {
        if (Peek() != nullptr) {
            position_ += position_[0];
        }
    }
    const UCHAR* Next() {
        const UCHAR* descriptor = Peek();
        Skip();
        return descriptor;
    }
    const UCHAR* Position() const { return position_; }
    const UCHAR* End() const { return end_; }

private:
    const UCHAR* position_;
    const UCHAR* end_;
};

// A class-specific interface descriptor of this subtype that holds at least MinimumLength bytes.
inline bool IsClassDescriptor(const UCHAR* Descriptor, UCHAR Subtype, ULONG MinimumLength = 3) {
    return Descriptor[1] == kCsInterface && Descriptor[0] >= 3 && Descriptor[2] == Subtype &&
           Descriptor[0] >= MinimumLength;
}

inline bool IsInterfaceDescriptor(const UCHAR* Descriptor) {
    return Descriptor[1] == USB_INTERFACE_DESCRIPTOR_TYPE;
}

// The first class-specific interface descriptor of the interface whose descriptor is at Interface,
// before the next interface descriptor; null when there is none.
inline const UCHAR* FirstClassDescriptor(const UCHAR* Interface, const UCHAR* End) {
    DescriptorCursor cursor(Interface, End);
    cursor.Skip();
    for (const UCHAR* d = cursor.Next(); d != nullptr && !IsInterfaceDescriptor(d); d = cursor.Next()) {
        if (d[1] == kCsInterface) {
            return d;
        }
    }
    return nullptr;
}

// A GUID as the device sends it: the first three fields little-endian, the last eight bytes in order.
inline bool WireGuidEquals(const UCHAR* Wire, const GUID& Guid) {
    return ReadLe32(Wire) == Guid.Data1 && ReadLe16(Wire + 4) == Guid.Data2 &&
           ReadLe16(Wire + 6) == Guid.Data3 && __builtin_memcmp(Wire + 8, Guid.Data4, 8) == 0;
}
