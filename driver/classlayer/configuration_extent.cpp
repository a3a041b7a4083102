#include "driver/classlayer/configuration_extent.h"

namespace {

// An interface the camera needs, followed through the walk: it is closed once a descriptor that
// starts another interface (or an association) has been read whole after its last setting.
struct NeededInterface {
    LONG Number = -1;
    bool Closed = false;

    // A descriptor that starts interface Starting (-1: an association, no interface) was reached.
    void Reached(LONG Starting) {
        if (Number >= 0) {
            Closed = Starting != Number;
        }
    }
};

// The walk's view of the set: where the unit the walk is in began (an interface setting, with the
// association in front of it when there is one), which setting that is, and the two needed interfaces.
struct Walker {
    ULONG UnitStart = 0;
    LONG UnitInterface = -1;
    LONG UnitAlternate = -1;
    bool AfterAssociation = false;
    NeededInterface Control;
    NeededInterface Streaming;

    void Boundary(LONG Starting) {
        Control.Reached(Starting);
        Streaming.Reached(Starting);
    }

    void Visit(const UCHAR* Descriptor, ULONG Offset) {
        if (Descriptor[1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            Boundary(-1);
            UnitStart = Offset;
            UnitInterface = UnitAlternate = -1;
            AfterAssociation = true;
            return;
        }
        if (!IsInterfaceDescriptor(Descriptor)) {
            AfterAssociation = false;
            return;
        }
        const auto* interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(Descriptor);
        Boundary(interface->bInterfaceNumber);
        if (!AfterAssociation) {
            UnitStart = Offset;
        }
        AfterAssociation = false;
        UnitInterface = interface->bInterfaceNumber;
        UnitAlternate = interface->bAlternateSetting;
        if (interface->bInterfaceClass != USB_DEVICE_CLASS_VIDEO) {
            return;
        }
        NeededInterface* needed = interface->bInterfaceSubClass == kSubclassVideoControl     ? &Control
                                  : interface->bInterfaceSubClass == kSubclassVideoStreaming ? &Streaming
                                                                                             : nullptr;
        if (needed != nullptr && needed->Number < 0) {
            needed->Number = interface->bInterfaceNumber;
        }
    }

    // The faulty descriptor at Stop starts a new unit when its type says interface or association and
    // it is readable that far: then the unit before it ended whole.
    bool FaultStartsUnit(const UCHAR* Stop, ULONG Left) {
        if (Left < 2) {
            return false;
        }
        if (Stop[1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            Boundary(-1);
            return true;
        }
        if (Stop[1] != USB_INTERFACE_DESCRIPTOR_TYPE || Left < 3 || Stop[0] < 3) {
            return false;
        }
        Boundary(Stop[2]);
        return true;
    }
};

// Interfaces whose first setting lies in the first Length bytes (all of them whole).
UCHAR CountInterfaces(const UCHAR* Bytes, ULONG Length) {
    UCHAR seen[256 / 8] = {};
    ULONG count = 0;
    DescriptorWalk walk(Bytes, Bytes + Length);
    for (const UCHAR* d = walk.Next(); d != nullptr; d = walk.Next()) {
        if (!IsInterfaceDescriptor(d) || d[3] != 0) {
            continue;  // the walk handed out whole interface descriptors only
        }
        const UCHAR number = d[2];
        if ((seen[number / 8] & (1u << (number % 8))) == 0) {
            seen[number / 8] |= (UCHAR)(1u << (number % 8));
            ++count;
        }
    }
    return (UCHAR)(count < 0xFF ? count : 0xFF);
}

}  // namespace

ConfigurationExtent MeasureConfiguration(const UCHAR* Bytes, ULONG Returned) {
    ConfigurationExtent extent = {};
    extent.Total = ReadLe16(Bytes + 2);
    extent.Usable = Returned < extent.Total ? Returned : extent.Total;
    extent.DroppedInterface = extent.DroppedAlternate = kNoInterface;

    Walker walker;
    DescriptorWalk walk(Bytes, Bytes + extent.Usable);
    walk.Skip();  // the configuration descriptor, checked by the caller
    walker.UnitStart = (ULONG)(walk.Position() - Bytes);
    for (const UCHAR* d = walk.Peek(); d != nullptr; d = walk.Peek()) {
        walker.Visit(d, (ULONG)(d - Bytes));
        walk.Skip();
    }
    extent.Stop = (ULONG)(walk.Position() - Bytes);
    extent.Fault = walk.Fault();
    const ULONG left = extent.Usable - extent.Stop;
    extent.StopLength = left >= 1 ? Bytes[extent.Stop] : 0;
    extent.StopType = left >= 2 ? Bytes[extent.Stop + 1] : 0;

    if (extent.Fault == DescriptorFault::None && extent.Usable == extent.Total) {
        extent.Kept = extent.Total;
        extent.VideoWhole = true;
    } else {
        // The unit the walk was in may go on past the stop, unless the faulty descriptor begins the next.
        const bool unitEnded =
            extent.Fault != DescriptorFault::None && walker.FaultStartsUnit(Bytes + extent.Stop, left);
        extent.Kept = unitEnded ? extent.Stop : walker.UnitStart;
        if (!unitEnded && walker.UnitInterface >= 0) {
            extent.DroppedInterface = (UCHAR)walker.UnitInterface;
            extent.DroppedAlternate = (UCHAR)walker.UnitAlternate;
        }
        extent.VideoWhole = walker.Control.Closed && walker.Streaming.Closed;
    }
    extent.Interfaces = CountInterfaces(Bytes, extent.Kept);
    return extent;
}

void KeepWholeSettings(UCHAR* Bytes, const ConfigurationExtent& Extent) {
    Bytes[2] = (UCHAR)Extent.Kept;
    Bytes[3] = (UCHAR)(Extent.Kept >> 8);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(Bytes);
    if (configuration->bNumInterfaces > Extent.Interfaces) {
        configuration->bNumInterfaces = Extent.Interfaces;
    }
}
