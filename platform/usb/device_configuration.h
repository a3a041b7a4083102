// What the bus knows of the device's selected configuration: the interfaces, their alternate settings
// and the pipes they opened, with the opaque handles handed to the client. Configuration and interface
// selection are executed here against the client's URB and the device model.
#pragma once

#include <usbdi.h>

#include <cstdint>
#include <vector>

#include "platform/usb/device_model.h"

namespace usbsim::detail {

struct OpenPipe {
    USBD_PIPE_HANDLE handle = nullptr;
    uint8_t interfaceNumber = 0;
    uint8_t endpointAddress = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    uint16_t maximumPacketSize = 0;  // bytes per (micro)frame, high-bandwidth multiplier applied
    uint8_t interval = 0;            // bInterval as the endpoint descriptor gives it
    bool halted = false;             // a stalled bulk or interrupt endpoint, until reset
    uint64_t nextSlot = 0;           // isochronous schedule: the first free (micro)frame
};

struct SelectedInterface {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    std::vector<OpenPipe> pipes;
};

class DeviceConfiguration {
public:
    explicit DeviceConfiguration(DeviceModel& model) : model_(model) {}

    // Executes URB_FUNCTION_SELECT_CONFIGURATION from the client's URB (bounded by its header length).
    // On success the handles of every pipe that was open before are invalid.
    USBD_STATUS SelectConfiguration(_URB_SELECT_CONFIGURATION& urb);
    // Executes URB_FUNCTION_SELECT_INTERFACE. On success the interface's earlier pipe handles are invalid.
    USBD_STATUS SelectInterface(_URB_SELECT_INTERFACE& urb);
    // Back to the unconfigured state (a reset or reconnected device), without telling the model.
    void Forget();
    // After a port reset: the device lost its configuration; set it and the alternate settings again.
    // Handles stay valid, as the bus driver restores the device behind the client's back.
    bool Restore();

    OpenPipe* FindPipe(USBD_PIPE_HANDLE handle);
    // The pipes of `interfaceNumber` (every pipe when it is -1), for cancelling their transfers.
    std::vector<USBD_PIPE_HANDLE> PipesOf(int interfaceNumber) const;
    uint8_t ConfigurationValue() const { return configurationValue_; }
    // The current alternate setting of an interface; false when the interface is not in the configuration.
    bool AlternateSetting(uint8_t interfaceNumber, uint8_t* alternateSetting) const;
    // The endpoint's pipe in the current selection, or null.
    OpenPipe* FindEndpoint(uint8_t endpointAddress);

private:
    struct AltSetting {
        const uint8_t* descriptor = nullptr;  // the interface descriptor inside descriptors_
        std::vector<const uint8_t*> endpoints;
    };
    bool FindAltSetting(const std::vector<uint8_t>& set, uint8_t number, uint8_t alt, AltSetting* out) const;
    USBD_STATUS CheckInterfaceRecord(const std::vector<uint8_t>& set, const USBD_INTERFACE_INFORMATION& info,
                                     size_t room, AltSetting* alt) const;
    SelectedInterface Open(const AltSetting& alt);
    void Fill(const SelectedInterface& selected, const AltSetting& alt,
              USBD_INTERFACE_INFORMATION& info) const;
    SelectedInterface* FindInterface(uint8_t number);

    DeviceModel& model_;
    std::vector<uint8_t> descriptors_;  // the configuration the client selected, wTotalLength bytes
    uint8_t configurationValue_ = 0;    // 0: not configured
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::vector<SelectedInterface> interfaces_;
    uint64_t generation_ = 0;  // makes every selection's handles new
};

}  // namespace usbsim::detail
