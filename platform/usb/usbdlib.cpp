// The descriptor parsers and the configuration request builder of the USB client library. Descriptor
// sets come from the device, so every walk is bounded by the length the caller vouches for and stops
// at the first descriptor whose bLength cannot be right.
#include <ntddk.h>
#include <usbdlib.h>

namespace {

constexpr ULONG kUsbdLibTag = 0x4C445355;  // 'USDL' in memory order

uint16_t ReadLe16(const UCHAR* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The next well-formed descriptor at or after `p` of `type`, or null. A bLength below 2 would stall the
// walk and one running past `end` would read beyond the set; both end the search.
const UCHAR* FindDescriptor(const UCHAR* p, const UCHAR* end, LONG type) {
    while (end - p >= 2) {
        const UCHAR length = p[0];
        if (length < 2 || length > end - p) {
            return nullptr;
        }
        if (p[1] == type) {
            return p;
        }
        p += length;
    }
    return nullptr;
}

// True when `start` lies inside [base, base + total).
bool Inside(const void* base, ULONG total, const void* start) {
    const auto b = reinterpret_cast<uintptr_t>(base);
    const auto s = reinterpret_cast<uintptr_t>(start);
    return s >= b && s - b < total;
}

bool Matches(LONG wanted, UCHAR actual) {
    return wanted == -1 || wanted == actual;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
    if (DescriptorBuffer == nullptr || StartPosition == nullptr ||
        !Inside(DescriptorBuffer, TotalLength, StartPosition)) {
        return nullptr;
    }
    const UCHAR* end = static_cast<const UCHAR*>(DescriptorBuffer) + TotalLength;
    const UCHAR* found = FindDescriptor(static_cast<const UCHAR*>(StartPosition), end, DescriptorType);
    return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(found));
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == nullptr) {
        return nullptr;
    }
    const UCHAR* base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const ULONG total = ReadLe16(base + 2);
    if (StartPosition == nullptr || !Inside(base, total, StartPosition)) {
        return nullptr;
    }
    const UCHAR* end = base + total;
    const UCHAR* p = static_cast<const UCHAR*>(StartPosition);
    while ((p = FindDescriptor(p, end, USB_INTERFACE_DESCRIPTOR_TYPE)) != nullptr) {
        // A descriptor claiming to be an interface but too short to hold one is not one we can read.
        if (p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) && Matches(InterfaceNumber, p[2]) &&
            Matches(AlternateSetting, p[3]) && Matches(InterfaceClass, p[5]) &&
            Matches(InterfaceSubClass, p[6]) && Matches(InterfaceProtocol, p[7])) {
            return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(p));
        }
        p += p[0];
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        return nullptr;
    }
    const UCHAR* base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const ULONG total = ReadLe16(base + 2);
    // Every entry must be a whole interface descriptor inside the configuration, and the request must
    // fit the 16-bit URB length.
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const UCHAR* d = reinterpret_cast<const UCHAR*>(entry->InterfaceDescriptor);
        if (total < sizeof(USB_INTERFACE_DESCRIPTOR) ||
            !Inside(base, total - sizeof(USB_INTERFACE_DESCRIPTOR) + 1, d)) {
            return nullptr;
        }
        size += GET_USBD_INTERFACE_SIZE(d[4]);
        if (size > 0xFFFF) {
            return nullptr;
        }
    }
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdLibTag));
    if (urb == nullptr) {
        return nullptr;
    }
    __builtin_memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    auto* place = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const PUSB_INTERFACE_DESCRIPTOR d = entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(place);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // NumberOfPipes entries, past the declared one
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        entry->Interface = info;
        place += info->Length;
    }
    return urb;
}
