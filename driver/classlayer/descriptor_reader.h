// Bounded reading of descriptor sets that came from the device. A descriptor is handed out only after
// its bLength has been checked against what is left of the set and against the fields its kind
// carries; the first one that fails stops the walk for good, so a zero bLength cannot stall a walk and
// a lying one cannot lead it out of the buffer.
#pragma once

#include <ntddk.h>
#include <usb200.h>

inline constexpr UCHAR kCsInterface = 0x24;  // class-specific interface descriptor type
inline constexpr UCHAR kSubclassVideoControl = 1;
inline constexpr UCHAR kSubclassVideoStreaming = 2;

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

// Why a walk stopped before the end of its set.
enum class DescriptorFault : UCHAR {
    None,
    CutShort,      // fewer bytes left than the descriptor's bLength (or than a bLength byte and a type)
    BadLength,     // a bLength below 2, which would stall the walk
    ShortForKind,  // a bLength too small for the fields of its descriptor type
};

inline const char* DescriptorFaultName(DescriptorFault Fault) {
    switch (Fault) {
        case DescriptorFault::CutShort:
            return "cut short";
        case DescriptorFault::BadLength:
            return "malformed (bLength below 2)";
        case DescriptorFault::ShortForKind:
            return "too short for its type";
        default:
            return "whole";
    }
}

// What is wrong with the descriptor at Position, Left bytes before the end of its set.
inline DescriptorFault CheckDescriptor(const UCHAR* Position, ULONG Left) {
    if (Left < 2 || Position[0] > Left) {
        return DescriptorFault::CutShort;
    }
    if (Position[0] < 2) {
        return DescriptorFault::BadLength;
    }
    if (Position[0] < MinimumDescriptorLength(Position[1])) {
        return DescriptorFault::ShortForKind;
    }
    return DescriptorFault::None;
}

// Steps through a descriptor set one descriptor at a time.
class DescriptorWalk {
public:
    DescriptorWalk(const UCHAR* Position, const UCHAR* End) : position_(Position), end_(End) {}

    // The descriptor at the position, or null at the end of the set or at a malformed descriptor.
    const UCHAR* Peek() const { return AtEnd() || Fault() != DescriptorFault::None ? nullptr : position_; }
    // Steps over the descriptor Peek() returns; at the end or at a malformed descriptor it does nothing.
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
    bool AtEnd() const { return position_ >= end_; }
    // Why the walk cannot go on from here; None at the end of the set.
    DescriptorFault Fault() const {
        return AtEnd() ? DescriptorFault::None : CheckDescriptor(position_, (ULONG)(end_ - position_));
    }

private:
    const UCHAR* position_;
    const UCHAR* end_;
};

inline bool IsInterfaceDescriptor(const UCHAR* Descriptor) {
    return Descriptor[1] == USB_INTERFACE_DESCRIPTOR_TYPE;
}

// The first endpoint descriptor of the interface setting at Interface (whole, as the walk checks), or
// null when the setting has none before the next interface or the end of the set.
inline const UCHAR* FirstEndpoint(const UCHAR* Interface, const UCHAR* End) {
    DescriptorWalk walk(Interface, End);
    walk.Skip();
    for (const UCHAR* d = walk.Next(); d != nullptr && !IsInterfaceDescriptor(d); d = walk.Next()) {
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            return d;
        }
    }
    return nullptr;
}

// A class-specific interface descriptor of this subtype that holds at least MinimumLength bytes.
inline bool IsClassDescriptor(const UCHAR* Descriptor, UCHAR Subtype, ULONG MinimumLength = 3) {
    return Descriptor[1] == kCsInterface && Descriptor[0] >= 3 && Descriptor[2] == Subtype &&
           Descriptor[0] >= MinimumLength;
}

// The first class-specific descriptor of this subtype among the descriptors of the interface setting
// at Interface (up to the next interface descriptor), holding at least MinimumLength bytes; null when
// there is none. Some cameras put the setting's endpoint, or a vendor descriptor, before the header.
inline const UCHAR* FindClassDescriptor(const UCHAR* Interface, const UCHAR* End, UCHAR Subtype,
                                        ULONG MinimumLength) {
    DescriptorWalk walk(Interface, End);
    walk.Skip();
    for (const UCHAR* d = walk.Next(); d != nullptr && !IsInterfaceDescriptor(d); d = walk.Next()) {
        if (IsClassDescriptor(d, Subtype, MinimumLength)) {
            return d;
        }
    }
    return nullptr;
}

// A video function starts with a video-class interface, possibly behind an interface association.
inline bool FirstInterfaceIsVideo(const USB_CONFIGURATION_DESCRIPTOR* Configuration) {
    if (Configuration == nullptr) {
        return false;
    }
    const auto* base = reinterpret_cast<const UCHAR*>(Configuration);
    DescriptorWalk walk(base, base + Configuration->wTotalLength);
    walk.Skip();  // the configuration descriptor itself
    const UCHAR* next = walk.Next();
    if (next != nullptr && next[1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
        next = walk.Next();
    }
    return next != nullptr && IsInterfaceDescriptor(next) &&
           reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(next)->bInterfaceClass == USB_DEVICE_CLASS_VIDEO;
}

// A GUID as the device sends it: the first three fields little-endian, the last eight bytes in order.
inline bool WireGuidEquals(const UCHAR* Wire, const GUID& Guid) {
    return ReadLe32(Wire) == Guid.Data1 && ReadLe16(Wire + 4) == Guid.Data2 &&
           ReadLe16(Wire + 6) == Guid.Data3 && __builtin_memcmp(Wire + 8, Guid.Data4, 8) == 0;
}
