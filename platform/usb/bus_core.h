// The bus stand-in's private state, shared by the files that carry its parts: request intake and
// completion (bus.cpp), control and pipe requests (urb_execution.cpp) and the isochronous and bulk
// transfer schedule (transfer_schedule.cpp).
#pragma once

#include <ntddk.h>
#include <usbdi.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/nt/standin.h"
#include "platform/usb/bus.h"
#include "platform/usb/device_configuration.h"

namespace usbsim {
namespace detail {

struct Outcome {
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
};

// The NTSTATUS the bus driver completes an IRP with for a URB status. The one place the two meet.
NTSTATUS NtStatusFromUsbd(USBD_STATUS usbd);
inline Outcome Result(USBD_STATUS usbd) {
    return {usbd, NtStatusFromUsbd(usbd)};
}

enum class Stage {
    kNew,          // accepted, not yet looked at by the bus thread
    kIsochronous,  // scheduled; completes when its last (micro)frame has passed
    kBulk,         // waiting for the device to have data
    kHeld,         // fault injection: waits for a cancel
    kIdle,         // the idle notification, waiting for the device to resume
};

struct Request {
    PIRP irp = nullptr;
    ULONG code = 0;
    PURB urb = nullptr;                      // IOCTL_INTERNAL_USB_SUBMIT_URB
    PUSB_IDLE_CALLBACK_INFO idle = nullptr;  // IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION
    Stage stage = Stage::kNew;
    bool hasFault = false;
    Fault fault;
    bool cancelRequested = false;  // set by the cancel routine
    bool finished = false;         // `outcome` is final; the next sweep completes the IRP
    Outcome outcome;
    // Transfers.
    USBD_PIPE_HANDLE pipe = nullptr;
    uint64_t firstSlot = 0;  // isochronous: the (micro)frame of packet 0
    uint32_t period = 1;     // isochronous: (micro)frames between packets
    int64_t dueTime = 0;     // isochronous: stand-in time (100 ns) when the last (micro)frame is over
    uint8_t* buffer = nullptr;

    void Finish(Outcome o) {
        finished = true;
        outcome = o;
    }
};

// An IRP on its way out of the bus, completed outside the bus lock.
struct Completion {
    PIRP irp;
    PURB urb;
    Outcome outcome;
    bool cancellable;  // a cancel routine was set and must be taken back first
};

}  // namespace detail

struct Bus::Impl {
    Impl(DeviceModel& model, BusOptions options);
    ~Impl();

    // Intake and completion (bus.cpp).
    NTSTATUS DispatchInternal(PIRP irp);
    NTSTATUS DispatchPower(PIRP irp);
    void OnCancel(PIRP irp);
    void Run();
    void RunIdleCallbacks();
    void Service(std::vector<detail::Completion>& done, int64_t* wakeAt);
    void Complete(std::vector<detail::Completion>& done);
    void Execute(detail::Request& r);
    bool MatchFault(ULONG code, PURB urb, detail::Request& r);
    void ApplyFault(detail::Request& r);
    void ExecutePortRequest(detail::Request& r);
    ULONG PortStatusLocked() const;
    // Completes the idle notification with success when the device is suspended for it.
    void ResumeFromIdleRequest();
    // Suspends or resumes the port and tells the device.
    void SetSuspended(bool suspend);
    // Marks every held transfer on these pipes to complete with `outcome`.
    void EndTransfers(const std::vector<USBD_PIPE_HANDLE>& pipes, detail::Outcome outcome);
    bool HasTransfers(USBD_PIPE_HANDLE pipe) const;

    // Control and pipe requests (urb_execution.cpp).
    void ExecuteUrb(detail::Request& r);
    detail::Outcome GetDescriptor(_URB_CONTROL_DESCRIPTOR_REQUEST& u);
    detail::Outcome VendorOrClass(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST& u);
    detail::Outcome PipeRequest(_URB_PIPE_REQUEST& u, USHORT function);
    detail::Outcome StandardQuery(URB& urb);

    // Transfers (transfer_schedule.cpp).
    void ScheduleIsochronous(detail::Request& r);
    void ScheduleBulk(detail::Request& r);
    void ServiceIsochronous(int64_t now, int64_t* wakeAt);
    void ServiceBulk(int64_t now, int64_t* wakeAt);
    void FillIsochronous(detail::Request& r, const detail::OpenPipe& pipe);
    uint64_t CurrentSlot(int64_t now) const;
    int64_t SlotTime() const;  // one (micro)frame, 100-ns units
    int64_t PollInterval(const detail::OpenPipe& pipe) const;

    DeviceModel& model;
    const BusOptions options;
    const bool highSpeed;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;

    // Protects everything below. Never held while an IRP is completed or a client routine is called.
    mutable std::mutex mutex;
    detail::DeviceConfiguration configuration;
    std::list<detail::Request> requests;  // every IRP the bus holds, in arrival order
    std::vector<Fault> faults;
    int isoPacketFaults = 0;
    USBD_STATUS isoPacketStatus = USBD_STATUS_XACT_ERROR;
    bool inlineCompletion = false;
    bool connected = true;
    bool portEnabled = true;
    bool idleCallbackDue = false;
    bool idleCallbackCalled = false;
    bool suspended = false;  // the port is suspended (the device is in D1 to D3)
    bool stopping = false;
    uint64_t unpacedSlot = 0;  // the frame counter of an unpaced bus

    std::atomic<uint64_t> completed{0};
    KEVENT wake;      // synchronization event: work for the bus thread
    KEVENT idleWork;  // synchronization event: an idle callback is due
    std::unique_ptr<ntsim::SystemThread> thread;
    std::unique_ptr<ntsim::SystemThread> idleThread;
};

}  // namespace usbsim
