// Bounded reading of descriptor sets that came from the device. A descriptor is used only after its
// bLength has been checked against what is left of the set and against the fields its kind carries.
#pragma once

#include <ntddk.h>
#include <usb200.h>

inline USHORT ReadLe16(const UCHAR* p) {
    return (USHORT)(p[0] | (p[1] << 8));
}
inline ULONG ReadLe32(const UCHAR* p) {
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

// The fewest bytes a descriptor of this type must have for the fields this driver reads from it.
inline ULONG MinimumDescriptorLength(UCHAR type) {
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            return sizeof(USB_DEVICE_DESCRIPTOR);
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            return sizeof(USB_CONFIGURATION_DESCRIPTOR);
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            return sizeof(USB_INTERFACE_DESCRIPTOR);
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            return sizeof(USB_ENDPOINT_DESCRIPTOR);
        case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
            return sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR);
        default:
            return 2;
    }
}

// Walks a descriptor set one descriptor at a time and stops for good at the first descriptor that is
// shorter than its kind, has a bLength below 2, or runs past the end of the set.
class DescriptorWalk {
public:
    DescriptorWalk(const UCHAR* base, ULONG length) : next_(base), end_(base + length) {}

    // The next descriptor, or null at the end of the set or at a malformed descriptor.
    const UCHAR* Next() {
        if (next_ == end_ || malformed_) {
            return nullptr;
        }
        const ULONG left = (ULONG)(end_ - next_);
        if (left < 2 || next_[0] < 2 || next_[0] > left || next_[0] < MinimumDescriptorLength(next_[1])) {
            malformed_ = true;
            return nullptr;
        }
        const UCHAR* descriptor = next_;
        next_ += descriptor[0];
        return descriptor;
    }
    bool Malformed() const { return malformed_; }

private:
    const UCHAR* next_;
    const UCHAR* end_;
    bool malformed_ = false;
};

// TRUE when every descriptor of the set is well formed from the first byte to the last.
inline bool DescriptorSetIsWellFormed(const UCHAR* base, ULONG length) {
    DescriptorWalk walk(base, length);
    while (walk.Next() != nullptr) {
    }
    return !walk.Malformed();
}
