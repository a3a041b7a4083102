// Isochronous and bulk/interrupt IN transfers, and bulk OUT. An isochronous transfer is placed on its
// pipe's schedule of (micro)frames when it arrives and is filled from the device model once its last
// (micro)frame is over, one packet per slot; a bulk or interrupt transfer waits until the model has
// data, or takes it. High speed counts 125-us microframes, full speed 1-ms frames; frame numbers the
// client sees are always 1-ms frames.
#include <usbdlib.h>

#include <algorithm>

#include "platform/usb/bus_core.h"

namespace usbsim {
namespace {

using detail::OpenPipe;
using detail::Outcome;
using detail::Request;
using detail::Result;
using detail::Stage;

constexpr int64_t kFrameTime = 10000;      // 1 ms in 100-ns units
constexpr int64_t kMicroframeTime = 1250;  // 125 us
constexpr ULONG kMaxPacketsHighSpeed = 1024;
constexpr ULONG kMaxPacketsFullSpeed = 256;

uint8_t* BufferOf(PVOID buffer, PMDL mdl) {
    if (buffer != nullptr) {
        return static_cast<uint8_t*>(buffer);
    }
    return mdl != nullptr ? static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority))
                          : nullptr;
}

// Slots between two packets of an isochronous endpoint: 2^(bInterval-1), bInterval 1..16.
uint32_t PacketPeriod(uint8_t bInterval) {
    const uint8_t exponent = static_cast<uint8_t>(std::clamp<int>(bInterval, 1, 16) - 1);
    return 1u << exponent;
}

// The packet descriptors must put every packet inside the buffer, in ascending order.
bool PacketLayoutValid(const _URB_ISOCH_TRANSFER& u) {
    const USBD_ISO_PACKET_DESCRIPTOR* packets = u.IsoPacket;
    for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
        if (packets[i].Offset >= u.TransferBufferLength ||
            (i > 0 && packets[i].Offset <= packets[i - 1].Offset)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t Bus::Impl::SlotTime() const {
    return highSpeed ? kMicroframeTime : kFrameTime;
}

uint64_t Bus::Impl::CurrentSlot(int64_t now) const {
    return options.paced ? static_cast<uint64_t>(now / SlotTime()) : unpacedSlot;
}

void Bus::Impl::ScheduleIsochronous(Request& r) {
    _URB_ISOCH_TRANSFER& u = r.urb->UrbIsochronousTransfer;
    OpenPipe* pipe = configuration.FindPipe(u.PipeHandle);
    if (pipe == nullptr) {
        r.Finish(Result(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    if (pipe->type != UsbdPipeTypeIsochronous || !USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress)) {
        r.Finish(Result(pipe->type != UsbdPipeTypeIsochronous ? USBD_STATUS_INVALID_PARAMETER
                                                              : USBD_STATUS_NOT_SUPPORTED));
        return;
    }
    const ULONG packets = u.NumberOfPackets;
    const uint32_t period = PacketPeriod(pipe->interval);
    const uint32_t slotsPerFrame = highSpeed ? 8 : 1;
    const ULONG maxPackets = highSpeed ? kMaxPacketsHighSpeed : kMaxPacketsFullSpeed;
    // A high-speed transfer covers whole 1-ms frames.
    if (packets == 0 || packets > maxPackets || uint64_t(packets) * period % slotsPerFrame != 0 ||
        r.urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets)) {
        r.Finish(Result(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    r.buffer = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
    if (r.buffer == nullptr || !PacketLayoutValid(u)) {
        r.Finish(Result(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    const int64_t now = ntsim::Now100ns();
    const uint64_t nowSlot = CurrentSlot(now);
    uint64_t start = 0;
    if (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // Right behind what is already scheduled on the pipe, or at the next frame when it is idle.
        start = std::max<uint64_t>(pipe->nextSlot, options.paced ? nowSlot + 1 : nowSlot);
        start = (start + slotsPerFrame - 1) / slotsPerFrame * slotsPerFrame;
    } else {
        const uint64_t nowFrame = nowSlot / slotsPerFrame;
        start = uint64_t(u.StartFrame) * slotsPerFrame;
        if (u.StartFrame <= nowFrame || u.StartFrame > nowFrame + USBD_ISO_START_FRAME_RANGE ||
            start < pipe->nextSlot) {
            r.Finish(Result(USBD_STATUS_BAD_START_FRAME));
            return;
        }
    }
    const uint64_t end = start + uint64_t(packets) * period;
    u.StartFrame = static_cast<ULONG>(start / slotsPerFrame);
    pipe->nextSlot = end;
    r.pipe = u.PipeHandle;
    r.firstSlot = start;
    r.period = period;
    if (options.paced) {
        r.dueTime = static_cast<int64_t>(end) * SlotTime();
    } else {
        unpacedSlot = std::max(unpacedSlot, end);
        r.dueTime = now;
    }
    r.stage = Stage::kIsochronous;
}

// Runs on the bus thread with the bus lock held.
void Bus::Impl::ServiceIsochronous(int64_t now, int64_t* wakeAt) {
    for (Request& r : requests) {
        if (r.finished || r.stage != Stage::kIsochronous) {
            continue;
        }
        if (r.dueTime > now) {
            *wakeAt = std::min(*wakeAt, r.dueTime);
            continue;
        }
        const OpenPipe* pipe = configuration.FindPipe(r.pipe);
        if (pipe == nullptr) {
            r.Finish(Result(USBD_STATUS_CANCELED));
            continue;
        }
        FillIsochronous(r, *pipe);
    }
}

// The device's packets for each slot of the transfer. A packet never exceeds the pipe's packet size or
// the room up to the next packet's offset.
void Bus::Impl::FillIsochronous(Request& r, const OpenPipe& pipe) {
    _URB_ISOCH_TRANSFER& u = r.urb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR* packets = u.IsoPacket;
    ULONG errors = 0;
    ULONG total = 0;
    for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
        const ULONG limit = i + 1 < u.NumberOfPackets ? packets[i + 1].Offset : u.TransferBufferLength;
        const size_t capacity = std::min<size_t>(pipe.maximumPacketSize, limit - packets[i].Offset);
        if (isoPacketFaults > 0) {
            --isoPacketFaults;
            packets[i].Length = 0;
            packets[i].Status = isoPacketStatus;
            ++errors;
            continue;
        }
        const uint64_t slot = r.firstSlot + uint64_t(i) * r.period;
        const size_t n =
            model.IsochronousIn(pipe.endpointAddress, slot, r.buffer + packets[i].Offset, capacity);
        packets[i].Length = static_cast<ULONG>(std::min(n, capacity));
        packets[i].Status = USBD_STATUS_SUCCESS;
        total += packets[i].Length;
    }
    u.ErrorCount = errors;
    u.TransferBufferLength = total;
    r.Finish(errors == u.NumberOfPackets ? Result(USBD_STATUS_ISOCH_REQUEST_FAILED) : Outcome{});
}

void Bus::Impl::ScheduleBulk(Request& r) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& u = r.urb->UrbBulkOrInterruptTransfer;
    OpenPipe* pipe = configuration.FindPipe(u.PipeHandle);
    if (pipe == nullptr) {
        r.Finish(Result(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) {
        r.Finish(Result(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    // Only bulk endpoints take data from the host here.
    if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) && pipe->type != UsbdPipeTypeBulk) {
        r.Finish(Result(USBD_STATUS_NOT_SUPPORTED));
        return;
    }
    r.buffer = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
    if (r.buffer == nullptr && u.TransferBufferLength != 0) {
        r.Finish(Result(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    if (pipe->halted) {
        r.Finish(Result(USBD_STATUS_ENDPOINT_HALTED));
        return;
    }
    r.pipe = u.PipeHandle;
    r.stage = Stage::kBulk;
}

// How often a waiting transfer asks the device again: an interrupt endpoint at its polling interval
// (2^(bInterval-1) microframes at high speed, bInterval frames at full speed), bulk every frame.
int64_t Bus::Impl::PollInterval(const OpenPipe& pipe) const {
    if (pipe.type != UsbdPipeTypeInterrupt) {
        return kFrameTime;
    }
    const int64_t interval = highSpeed ? PacketPeriod(pipe.interval) * kMicroframeTime
                                       : std::max<int64_t>(pipe.interval, 1) * kFrameTime;
    return std::max(interval, kFrameTime);
}

// Runs on the bus thread with the bus lock held. Each pipe serves its oldest transfer; the model is
// asked again at the pipe's polling interval while one waits.
void Bus::Impl::ServiceBulk(int64_t now, int64_t* wakeAt) {
    std::vector<USBD_PIPE_HANDLE> served;
    for (Request& r : requests) {
        if (r.finished || r.stage != Stage::kBulk ||
            std::find(served.begin(), served.end(), r.pipe) != served.end()) {
            continue;
        }
        served.push_back(r.pipe);
        const OpenPipe* pipe = configuration.FindPipe(r.pipe);
        if (pipe == nullptr) {
            r.Finish(Result(USBD_STATUS_CANCELED));
            continue;
        }
        _URB_BULK_OR_INTERRUPT_TRANSFER& u = r.urb->UrbBulkOrInterruptTransfer;
        if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress)) {
            const size_t taken = model.BulkOut(pipe->endpointAddress, r.buffer, u.TransferBufferLength);
            if (taken == SIZE_MAX) {
                *wakeAt = std::min(*wakeAt, now + PollInterval(*pipe));
                continue;
            }
            u.TransferBufferLength = static_cast<ULONG>(std::min<size_t>(taken, u.TransferBufferLength));
            r.Finish(Outcome{});
            continue;
        }
        const size_t n =
            model.BulkIn(pipe->endpointAddress, CurrentSlot(now), r.buffer, u.TransferBufferLength);
        if (n == SIZE_MAX) {
            if (!options.paced && pipe->type == UsbdPipeTypeBulk) {
                // Unpaced, bus time runs ahead to whenever the device has something to send.
                unpacedSlot += static_cast<uint64_t>(PollInterval(*pipe) / SlotTime());
                *wakeAt = now;
            } else {
                *wakeAt = std::min(*wakeAt, now + PollInterval(*pipe));
            }
            continue;
        }
        // The transfer ends with a short packet (or a zero-length one); the client must have said it
        // takes one, or the transfer fails with what arrived.
        const bool shortTransfer = n < u.TransferBufferLength;
        u.TransferBufferLength = static_cast<ULONG>(std::min<size_t>(n, u.TransferBufferLength));
        r.Finish(shortTransfer && (u.TransferFlags & USBD_SHORT_TRANSFER_OK) == 0
                     ? Result(USBD_STATUS_ERROR_SHORT_TRANSFER)
                     : Outcome{});
    }
}

}  // namespace usbsim
