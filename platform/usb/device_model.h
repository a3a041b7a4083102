// The seam between the bus stand-in and a USB device model (the virtual camera, or a test's own
// device). The bus owns URBs, IRPs, pacing and fault injection; the model only answers in USB terms.
// All calls come from the bus's own thread, one at a time, so a model needs no locking of its own for
// these calls (a model whose state is also changed from elsewhere locks for that itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbsim {

struct SetupPacket {
    uint8_t bmRequestType = 0;  // bit 7: 1 device-to-host; bits 6..5: 0 standard, 1 class, 2 vendor;
                                // bits 4..0: 0 device, 1 interface, 2 endpoint, 3 other
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

enum class ControlResult {
    kAck,    // the request succeeded; for device-to-host, `data` holds the reply (at most wLength bytes)
    kStall,  // the device stalled the request
};

class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // True for a high-speed (USB 2.0) device: isochronous service is per 125-us microframe, else per
    // 1-ms frame.
    virtual bool HighSpeed() const = 0;

    // The 18-byte device descriptor and the whole configuration descriptor (wTotalLength bytes, or
    // deliberately other lengths when a test wants a lying device).
    virtual std::vector<uint8_t> DeviceDescriptor() = 0;
    virtual std::vector<uint8_t> ConfigurationDescriptor() = 0;

    // Standard requests the bus turns URBs into.
    virtual bool SetConfiguration(uint8_t bConfigurationValue) = 0;
    virtual bool SetInterface(uint8_t bInterfaceNumber, uint8_t bAlternateSetting) = 0;

    // Every other control transfer on endpoint 0 (class and vendor requests). For host-to-device,
    // `data` holds the wLength bytes sent; for device-to-host the model fills `data` (the bus clips it
    // to wLength and to the URB's buffer).
    virtual ControlResult Control(const SetupPacket& setup, std::vector<uint8_t>& data) = 0;

    // Isochronous IN: called once per packet slot of a pending transfer, in (micro)frame order, while
    // the endpoint's interface has an alternate setting with that endpoint. Writes at most `capacity`
    // bytes to `packet` and returns the count (0 is an empty packet).
    virtual size_t IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber, uint8_t* packet,
                                 size_t capacity) = 0;

    // The hub suspends the device's port (the client powered the device down to D1, D2 or D3) or
    // resumes it (D0). A suspended device draws no power and answers nothing; it keeps its settings.
    // Called with the bus's lock held, so never at the same time as the calls above.
    virtual void SetSuspended(bool suspended) { (void)suspended; }

    // Bulk or interrupt IN: returns the count written, or SIZE_MAX when the device has nothing yet (the
    // transfer stays pending and is asked again later).
    virtual size_t BulkOrInterruptIn(uint8_t endpointAddress, uint8_t* buffer, size_t capacity) {
        (void)endpointAddress;
        (void)buffer;
        (void)capacity;
        return SIZE_MAX;
    }

    // Bulk OUT: the device takes `length` bytes of `data` (one transfer: whole packets, and a short or
    // zero-length one when it ends) and returns the count taken, or SIZE_MAX when it cannot take them
    // yet (the transfer stays pending and is offered again later). The default device has no OUT
    // endpoint and never takes anything.
    virtual size_t BulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length) {
        (void)endpointAddress;
        (void)data;
        (void)length;
        return SIZE_MAX;
    }

    // The same, told the bus (micro)frame it happens in, for a device that paces what it sends. What
    // the bus calls; the default forgets the time.
    virtual size_t BulkIn(uint8_t endpointAddress, uint64_t frameNumber, uint8_t* buffer, size_t capacity) {
        (void)frameNumber;
        return BulkOrInterruptIn(endpointAddress, buffer, capacity);
    }
};

}  // namespace usbsim
