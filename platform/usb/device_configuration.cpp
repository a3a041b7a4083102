// Configuration and interface selection. The bus opens pipes from the configuration descriptor the
// client passes in its select-configuration request (as the real bus driver does), keeps its own copy
// of it for later interface selections, and hands out handles that encode a selection generation, so
// a stale handle is recognised instead of being followed.
#include "platform/usb/device_configuration.h"

#include <cstddef>

namespace usbsim::detail {
namespace {

// Turns the client's select-configuration and select-interface URBs into open pipes and handles,
// and answers later lookups by handle, endpoint address or interface number. SelectConfiguration
// checks every interface record against a private copy of the descriptor set before it tells the
// DeviceModel anything, then opens each chosen alternate setting and writes the pipe information
// back into the client's URB. Each handle carries the generation current when it was made, and
// every selection or Forget bumps that generation. Restore replays the stored selection on the
// model and clears the per-pipe transfer state. Forget drops all of it.
constexpr uint64_t kConfigurationKind = 0xC0;
constexpr uint64_t kInterfaceKind = 0x1F;
constexpr uint64_t kPipeKind = 0x9E;
constexpr size_t kInterfaceRecordHead = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// The handle packs the kind into bits 63..56, the low 40 bits of the generation into bits 55..16,
// and `a` and `b` into the two low bytes. For example, generation 3 with a=1 and b=0x81 gives
// kind<<56 | 0x30000 | 0x0181. Generations that differ only above bit 39 give equal handles.
PVOID MakeHandle(uint64_t kind, uint64_t generation, uint8_t a, uint8_t b) {
    const uint64_t value = kind << 56 | (generation & 0xFFFFFFFFFFull) << 16 | uint64_t(a) << 8 | b;
    return reinterpret_cast<PVOID>(static_cast<uintptr_t>(value));
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The bytes per (micro)frame the bus reports for an endpoint: a high-speed isochronous or interrupt
// endpoint may move up to three transactions per microframe (wMaxPacketSize bits 12..11).
uint16_t PipePacketSize(const uint8_t* endpoint, bool highSpeed) {
    // The endpoint descriptor holds wMaxPacketSize at bytes 4..5. For example, 0x1400 on a
    // high-speed isochronous endpoint gives a size of 1024 with bits 12..11 equal to 2, so the
    // pipe reports 3 × 1024 = 3072.
    const uint16_t w = Le16(endpoint + 4);
    const uint16_t size = w & 0x07FF;
    const uint8_t type = endpoint[3] & USB_ENDPOINT_TYPE_MASK;
    if (highSpeed && (type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT)) {
        return static_cast<uint16_t>(size * (((w >> 11) & 0x3) + 1));
    }
    return size;
}

}  // namespace

bool DeviceConfiguration::FindAltSetting(const std::vector<uint8_t>& set, uint8_t number, uint8_t alt,
                                         AltSetting* out) const {
    const uint8_t* p = set.data();
    const uint8_t* end = p + set.size();
    const uint8_t* found = nullptr;
    uint8_t wanted = 0;
    // A bLength below 2 or past the end ends the walk: the rest of the set cannot be read.
    while (end - p >= 2 && p[0] >= 2 && p[0] <= end - p) {
        const bool isInterface =
            p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR);
        // Once the setting is found, endpoint descriptors are collected until the next interface
        // descriptor or until bNumEndpoints (`wanted`) of them are held. Other descriptor types in
        // between are skipped. If the set ends early, the result is still true, with fewer
        // endpoints.
        if (found != nullptr) {
            if (isInterface || out->endpoints.size() == wanted) {
                break;
            }
            if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                out->endpoints.push_back(p);
            }
        } else if (isInterface && p[2] == number && p[3] == alt) {
            found = p;
            wanted = p[4];
            out->descriptor = p;
            out->endpoints.clear();
        }
        p += p[0];
    }
    return found != nullptr;
}

// A client's interface record must lie inside its URB (`room` bytes from the record), name an
// alternate setting of the configuration and have room for every pipe the bus will write.
USBD_STATUS DeviceConfiguration::CheckInterfaceRecord(const std::vector<uint8_t>& set,
                                                      const USBD_INTERFACE_INFORMATION& info, size_t room,
                                                      AltSetting* alt) const {
    // The length must be a multiple of 8. For example, a record for an alternate setting with two
    // endpoints needs at least the record head plus two USBD_PIPE_INFORMATION entries.
    if (info.Length < kInterfaceRecordHead || info.Length % 8 != 0 || info.Length > room) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (!FindAltSetting(set, info.InterfaceNumber, info.AlternateSetting, alt)) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    if (info.Length < kInterfaceRecordHead + alt->endpoints.size() * sizeof(USBD_PIPE_INFORMATION)) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    return USBD_STATUS_SUCCESS;
}

SelectedInterface DeviceConfiguration::Open(const AltSetting& alt) {
    SelectedInterface s;
    s.number = alt.descriptor[2];
    s.alternateSetting = alt.descriptor[3];
    s.handle = MakeHandle(kInterfaceKind, generation_, s.number, s.alternateSetting);
    for (const uint8_t* e : alt.endpoints) {
        OpenPipe pipe;
        pipe.interfaceNumber = s.number;
        pipe.endpointAddress = e[2];
        pipe.type = static_cast<USBD_PIPE_TYPE>(e[3] & USB_ENDPOINT_TYPE_MASK);
        pipe.maximumPacketSize = PipePacketSize(e, model_.HighSpeed());
        pipe.interval = e[6];
        pipe.handle = MakeHandle(kPipeKind, generation_, s.number, pipe.endpointAddress);
        s.pipes.push_back(pipe);
    }
    return s;
}

void DeviceConfiguration::Fill(const SelectedInterface& selected, const AltSetting& alt,
                               USBD_INTERFACE_INFORMATION& info) const {
    info.Class = alt.descriptor[5];
    info.SubClass = alt.descriptor[6];
    info.Protocol = alt.descriptor[7];
    info.InterfaceHandle = selected.handle;
    info.NumberOfPipes = static_cast<ULONG>(selected.pipes.size());
    PUSBD_PIPE_INFORMATION pipes = info.Pipes;  // NumberOfPipes entries; CheckInterfaceRecord made room
    for (size_t i = 0; i < selected.pipes.size(); ++i) {
        const OpenPipe& open = selected.pipes[i];
        pipes[i].MaximumPacketSize = open.maximumPacketSize;
        pipes[i].EndpointAddress = open.endpointAddress;
        pipes[i].Interval = open.interval;
        pipes[i].PipeType = open.type;
        pipes[i].PipeHandle = open.handle;
        // A transfer size the client put in the record is kept. Only a zero is replaced by the
        // default.
        if (pipes[i].MaximumTransferSize == 0) {
            pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
    }
}

USBD_STATUS DeviceConfiguration::SelectConfiguration(_URB_SELECT_CONFIGURATION& urb) {
    // A null descriptor means unconfigure. The model goes to configuration 0, and every handle is
    // dropped.
    if (urb.ConfigurationDescriptor == nullptr) {
        if (!model_.SetConfiguration(0)) {
            return USBD_STATUS_STALL_PID;
        }
        Forget();
        urb.ConfigurationHandle = nullptr;
        return USBD_STATUS_SUCCESS;
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(urb.ConfigurationDescriptor);
    const uint16_t total = Le16(raw + 2);
    if (raw[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || raw[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    std::vector<uint8_t> set(raw, raw + total);
    // Byte 4 is bNumInterfaces and byte 5 is bConfigurationValue. The client's interface records
    // follow one another from the Interface field, and each advances the offset by its own Length.
    const uint8_t count = set[4];
    std::vector<AltSetting> alts(count);
    std::vector<USBD_INTERFACE_INFORMATION*> records(count);
    auto* base = reinterpret_cast<uint8_t*>(&urb);
    size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (uint8_t i = 0; i < count; ++i) {
        if (offset + kInterfaceRecordHead > urb.Hdr.Length) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        records[i] = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
        const USBD_STATUS status = CheckInterfaceRecord(set, *records[i], urb.Hdr.Length - offset, &alts[i]);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        offset += records[i]->Length;
    }
    // Every return before this point leaves the bus's stored configuration and handles as they
    // were. The model is told about the configuration first and then about each interface whose
    // alternate setting is not 0.
    if (!model_.SetConfiguration(set[5])) {
        return USBD_STATUS_SET_CONFIG_FAILED;
    }
    for (const AltSetting& alt : alts) {
        if (alt.descriptor[3] != 0 && !model_.SetInterface(alt.descriptor[2], alt.descriptor[3])) {
            return USBD_STATUS_SET_CONFIG_FAILED;
        }
    }
    // Moving the vector keeps its storage, so the descriptor pointers in `alts` stay valid.
    descriptors_ = std::move(set);
    configurationValue_ = descriptors_[5];
    // The new generation makes every handle from the previous selection fail to match in FindPipe
    // and SelectInterface.
    ++generation_;
    configurationHandle_ = MakeHandle(kConfigurationKind, generation_, configurationValue_, 0);
    interfaces_.clear();
    for (uint8_t i = 0; i < count; ++i) {
        interfaces_.push_back(Open(alts[i]));
        Fill(interfaces_.back(), alts[i], *records[i]);
    }
    urb.ConfigurationHandle = configurationHandle_;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS DeviceConfiguration::SelectInterface(_URB_SELECT_INTERFACE& urb) {
    // Only the current configuration handle is accepted, and only for an interface that selection
    // opened.
    if (configurationValue_ == 0 || urb.ConfigurationHandle != configurationHandle_) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    USBD_INTERFACE_INFORMATION& info = urb.Interface;
    SelectedInterface* selected = FindInterface(info.InterfaceNumber);
    if (selected == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    AltSetting alt;
    const size_t room = urb.Hdr.Length - offsetof(_URB_SELECT_INTERFACE, Interface);
    const USBD_STATUS status = CheckInterfaceRecord(descriptors_, info, room, &alt);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    if (!model_.SetInterface(info.InterfaceNumber, info.AlternateSetting)) {
        return USBD_STATUS_STALL_PID;
    }
    // Only the reselected interface gets handles of the new generation. The other interfaces keep
    // their stored handles, which FindPipe still finds because it compares against what is stored.
    ++generation_;
    *selected = Open(alt);
    Fill(*selected, alt, info);
    return USBD_STATUS_SUCCESS;
}

void DeviceConfiguration::Forget() {
    descriptors_.clear();
    interfaces_.clear();
    configurationValue_ = 0;
    configurationHandle_ = nullptr;
    ++generation_;
}

// Replays the stored selection on the model, for example after the device was reset. With nothing
// configured, there is nothing to restore, and the result is success.
bool DeviceConfiguration::Restore() {
    if (configurationValue_ == 0) {
        return true;
    }
    bool ok = model_.SetConfiguration(configurationValue_);
    for (SelectedInterface& s : interfaces_) {
        if (s.alternateSetting != 0) {
            // `&& ok` comes second, so every interface is still set after an earlier failure, and
            // a single failure makes the result false.
            ok = model_.SetInterface(s.number, s.alternateSetting) && ok;
        }
        for (OpenPipe& pipe : s.pipes) {
            // Pipes start over unhalted, and their isochronous schedule restarts from slot 0.
            pipe.halted = false;
            pipe.nextSlot = 0;
        }
    }
    return ok;
}

OpenPipe* DeviceConfiguration::FindPipe(USBD_PIPE_HANDLE handle) {
    for (SelectedInterface& s : interfaces_) {
        for (OpenPipe& pipe : s.pipes) {
            if (pipe.handle == handle) {
                return &pipe;
            }
        }
    }
    return nullptr;
}

// Returns the first pipe with this address in selection order.
OpenPipe* DeviceConfiguration::FindEndpoint(uint8_t endpointAddress) {
    for (SelectedInterface& s : interfaces_) {
        for (OpenPipe& pipe : s.pipes) {
            if (pipe.endpointAddress == endpointAddress) {
                return &pipe;
            }
        }
    }
    return nullptr;
}

// A negative interface number collects the pipes of every selected interface.
std::vector<USBD_PIPE_HANDLE> DeviceConfiguration::PipesOf(int interfaceNumber) const {
    std::vector<USBD_PIPE_HANDLE> handles;
    for (const SelectedInterface& s : interfaces_) {
        if (interfaceNumber < 0 || s.number == interfaceNumber) {
            for (const OpenPipe& pipe : s.pipes) {
                handles.push_back(pipe.handle);
            }
        }
    }
    return handles;
}

// `*alternateSetting` is written only when the interface is selected. On false it is left
// untouched.
bool DeviceConfiguration::AlternateSetting(uint8_t interfaceNumber, uint8_t* alternateSetting) const {
    for (const SelectedInterface& s : interfaces_) {
        if (s.number == interfaceNumber) {
            *alternateSetting = s.alternateSetting;
            return true;
        }
    }
    return false;
}

SelectedInterface* DeviceConfiguration::FindInterface(uint8_t number) {
    for (SelectedInterface& s : interfaces_) {
        if (s.number == number) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace usbsim::detail
