// A tiny USB device and a way to send the bus stand-in requests, for the bus tests.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nt/standin_gtest.h"
#include "platform/usb/bus.h"
#include "platform/usb/descriptor_builder.h"

namespace usbtest {

// The video function of descriptor_builder.h. Vendor request 0x81 answers `reply`; request 0xEE stalls;
// isochronous packets carry the slot number in their first byte and fill `isoPacketBytes` (or all the
// room); bulk and interrupt IN serve `bulkData` one buffer per transfer.
class TestDevice : public usbsim::DeviceModel {
public:
    explicit TestDevice(bool highSpeed = true) : highSpeed_(highSpeed) {}

    bool HighSpeed() const override { return highSpeed_; }
    std::vector<uint8_t> DeviceDescriptor() override {
        return {18, 1, 0x00, 0x02, 0xEF, 2, 1, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0, 1};
    }
    std::vector<uint8_t> ConfigurationDescriptor() override { return VideoFunction(); }
    bool SetConfiguration(uint8_t value) override {
        calls.push_back({0, value});
        return acceptSelections;
    }
    bool SetInterface(uint8_t number, uint8_t alt) override {
        calls.push_back({number + 1, alt});
        return acceptSelections;
    }
    usbsim::ControlResult Control(const usbsim::SetupPacket& setup, std::vector<uint8_t>& data) override {
        lastSetup = setup;
        received = data;
        ++controlRequests;
        if (setup.bRequest == 0xEE) {
            return usbsim::ControlResult::kStall;
        }
        if (setup.bRequest == 0x81) {
            data = reply;
        }
        return usbsim::ControlResult::kAck;
    }
    size_t IsochronousIn(uint8_t endpoint, uint64_t frame, uint8_t* packet, size_t capacity) override {
        isoEndpoint = endpoint;
        isoSlots.push_back(frame);
        const size_t n = isoPacketBytes < 0 ? capacity : std::min<size_t>(isoPacketBytes, capacity);
        memset(packet, 0xA5, n);
        if (n > 0) {
            packet[0] = static_cast<uint8_t>(frame);
        }
        return n;
    }
    size_t BulkOrInterruptIn(uint8_t endpoint, uint8_t* buffer, size_t capacity) override {
        bulkEndpoint = endpoint;
        if (bulkData.empty()) {
            return SIZE_MAX;
        }
        std::vector<uint8_t> next = std::move(bulkData.front());
        bulkData.pop_front();
        const size_t n = std::min(next.size(), capacity);
        memcpy(buffer, next.data(), n);
        return n;
    }

    void SetSuspended(bool suspended) override { suspends.push_back(suspended); }

    // (0, value) for SET_CONFIGURATION, (interface + 1, alternate setting) for SET_INTERFACE.
    std::vector<std::pair<int, int>> calls;
    bool acceptSelections = true;
    usbsim::SetupPacket lastSetup;
    std::vector<uint8_t> received;
    std::vector<uint8_t> reply;
    int controlRequests = 0;
    int isoPacketBytes = -1;
    uint8_t isoEndpoint = 0;
    std::vector<uint64_t> isoSlots;
    uint8_t bulkEndpoint = 0;
    std::deque<std::vector<uint8_t>> bulkData;
    std::vector<bool> suspends;  // what the bus told the device, in order

private:
    bool highSpeed_;
};

// One request sent to the bus with an IRP of the test's own, watched by a completion routine.
struct Sent {
    PIRP irp = nullptr;
    NTSTATUS callStatus = STATUS_SUCCESS;  // what IoCallDriver returned
    std::atomic<int> completions{0};
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql = PASSIVE_LEVEL;
    std::thread::id thread;

    bool Done() const { return completions.load() > 0; }
    ~Sent() {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }
};

inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    sent->status = irp->IoStatus.Status;
    sent->irql = KeGetCurrentIrql();
    sent->thread = std::this_thread::get_id();
    sent->completions.fetch_add(1);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the test's
}

inline std::unique_ptr<Sent> Send(usbsim::Bus& bus, ULONG code, PVOID argument1, PVOID type3 = nullptr) {
    auto sent = std::make_unique<Sent>();
    PDEVICE_OBJECT device = bus.DeviceObject();
    sent->irp = IoAllocateIrp(device->StackSize, FALSE);
    sent->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.Type3InputBuffer = type3;
    IoSetCompletionRoutine(sent->irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
    sent->callStatus = IoCallDriver(device, sent->irp);
    return sent;
}

inline std::unique_ptr<Sent> SendUrb(usbsim::Bus& bus, void* urb) {
    return Send(bus, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

// URB storage with the alignment URBs need.
class UrbBlock {
public:
    explicit UrbBlock(size_t bytes) : words_((bytes + 7) / 8, 0), bytes_(bytes) {}
    PURB urb() { return reinterpret_cast<PURB>(words_.data()); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
    size_t size() const { return bytes_; }

private:
    std::vector<uint64_t> words_;
    size_t bytes_;
};

// A fresh kernel stand-in and a bus over a TestDevice for each test; the verifier and the pool's leak
// check judge every test.
class BusTest : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        bus = std::make_unique<usbsim::Bus>(device, Options());
    }
    void TearDown() override {
        ASSERT_TRUE(ntsim::DrainAll());
        bus.reset();
        EXPECT_TRUE(ntsim::CheckNoLeaks());
        StandinTest::TearDown();
    }
    // These tests build URBs and buffers on their stack, so the bus's pool check is off unless a test
    // turns it on.
    virtual usbsim::BusOptions Options() const { return {.checkPool = false}; }

    void Settle() { ASSERT_TRUE(ntsim::DrainAll()); }
    void AdvanceMs(int ms) { ntsim::AdvanceTime(std::chrono::milliseconds(ms)); }

    // Selects the configuration with interface 0 and interface 1 alternate setting 0; returns the
    // request (freed by the caller with ExFreePool) and keeps the list entries' records.
    PURB SelectConfiguration() {
        descriptors = VideoFunction();
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptors.data());
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
        list[1].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1);
        list[2].InterfaceDescriptor = nullptr;
        PURB urb = USBD_CreateConfigurationRequestEx(config, list);
        auto sent = SendUrb(*bus, urb);
        Settle();
        EXPECT_EQ(sent->status, STATUS_SUCCESS);
        configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        return urb;
    }

    // Selects an alternate setting of interface 1 with a record of room for `pipes` pipes.
    std::unique_ptr<Sent> SelectAlternate(UrbBlock& block, uint8_t alt, ULONG pipes = 1) {
        UsbBuildSelectInterfaceRequest(block.urb(),
                                       static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)),
                                       configurationHandle, 1, alt);
        auto sent = SendUrb(*bus, block.urb());
        Settle();
        return sent;
    }

    TestDevice device;
    std::unique_ptr<usbsim::Bus> bus;
    std::vector<uint8_t> descriptors;
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
};

}  // namespace usbtest
