// The USB bus stand-in: a device object that plays the bus driver's physical device object for one
// device. Clients send it IRP_MJ_INTERNAL_DEVICE_CONTROL requests (URBs, port requests, the idle
// notification); it executes them against a DeviceModel on its own thread and completes them there at
// DISPATCH_LEVEL, so IoCallDriver returns STATUS_PENDING as on a real system. Isochronous IN transfers
// are paced by the stand-in's clock: one packet per (micro)frame, completed when their last
// (micro)frame has passed.
//
// Create the bus after ntsim::Reset and destroy it before the next one. The test-side fault injection
// below changes what the bus does with requests that arrive after the call.
#pragma once

#include <ntddk.h>
#include <usbdi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/usb/device_model.h"

namespace usbsim {

struct BusOptions {
    // True: isochronous transfers complete as bus time passes (the stand-in clock). False: as fast as
    // the bus thread serves them, the frame counter running ahead of the clock (benchmarks).
    bool paced = true;
    // The bus reads and writes URBs and their transfer buffers at DISPATCH_LEVEL, so each must lie inside
    // one live non-paged pool block of the kernel stand-in (a verifier report otherwise, and the request
    // fails). Tests that build URBs on their own stack turn it off.
    bool checkPool = true;
    // A cancelled request completes only after this much real time, so a client that frees an IRP right
    // after IoCancelIrp, instead of waiting for its completion, is caught on every run.
    std::chrono::milliseconds cancelledCompletionDelay{0};
};

// Which requests a fault applies to.
struct RequestFilter {
    ULONG ioControlCode = 0;  // 0: any internal device-control request
    int urbFunction = -1;     // -1: any; else only URBs of this function

    static RequestFilter Any() { return {}; }
    static RequestFilter Urb(USHORT function) { return {IOCTL_INTERNAL_USB_SUBMIT_URB, function}; }
    static RequestFilter Ioctl(ULONG code) { return {code, -1}; }
};

enum class FaultAction {
    kFail,   // complete (from the bus thread) with the given statuses; the device never sees it
    kStall,  // the device stalls it: USBD_STATUS_STALL_PID, and a bulk or interrupt pipe halts
    kHold,   // never complete it; only IoCancelIrp ends it
};

struct Fault {
    FaultAction action = FaultAction::kFail;
    RequestFilter filter;
    int count = 1;  // matching requests it applies to; -1 for all of them
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;  // for URBs
};

class Bus {
public:
    explicit Bus(DeviceModel& model, BusOptions options = {});
    // Completes whatever the bus still holds as a device that went away, then stops its threads.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // The bus device object: the target of the client's IoCallDriver.
    PDEVICE_OBJECT DeviceObject() const;

    // Fault injection. Faults are checked in the order they were added; the first that matches a
    // request and has count left takes it.
    void InjectFault(const Fault& fault);
    // The next `count` isochronous packets the device would have sent arrive with `status` and no data.
    void FailIsochronousPackets(int count, USBD_STATUS status = USBD_STATUS_XACT_ERROR);
    // Completes requests inside IoCallDriver instead of from the bus thread.
    void SetInlineCompletion(bool inlineCompletion);
    void ClearFaults();

    // The device leaves the port: every held request completes with STATUS_DEVICE_NOT_CONNECTED
    // (USBD_STATUS_DEVICE_GONE), new ones fail at once, and the port status shows nothing connected.
    void Disconnect();
    // A device is attached again, unconfigured.
    void Reconnect();
    // The hub disables the port (as after a babbling device): the port status shows connected but not
    // enabled and transfers fail with USBD_STATUS_DEV_NOT_RESPONDING until the client resets the port.
    void DisablePort();

    // The device signals resume (remote wake-up): a pending idle notification completes with success.
    void ResumeFromIdle();

    // Observation for tests and the host.
    ULONG PortStatus() const;            // USBD_PORT_ENABLED | USBD_PORT_CONNECTED
    size_t HeldRequests() const;         // IRPs the bus has accepted and not completed
    uint64_t CompletedRequests() const;  // completed since creation, failures and cancels included
    bool IdleCallbackCalled() const;     // the client was told it may suspend for its idle notification
    bool Suspended() const;              // the port is suspended: the client put the device in D1 to D3

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usbsim
