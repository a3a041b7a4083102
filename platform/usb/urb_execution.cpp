// URBs that the bus answers at once: configuration and interface selection, descriptor reads, vendor
// and class control transfers, the small standard queries and the pipe requests. Transfers go on to
// the schedule (transfer_schedule.cpp).
#include <algorithm>
#include <cstring>

#include "platform/usb/bus_core.h"

namespace usbsim {
namespace {

using detail::Outcome;
using detail::Request;
using detail::Result;

constexpr Outcome kSuccess{};

// The client's data area: the virtual address, or the system address of its MDL.
uint8_t* BufferOf(PVOID buffer, PMDL mdl) {
    if (buffer != nullptr) {
        return static_cast<uint8_t*>(buffer);
    }
    return mdl != nullptr ? static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority))
                          : nullptr;
}

// bmRequestType bits 6..5 (type) and 4..0 (recipient) for each vendor and class URB function.
uint8_t RequestTypeOf(USHORT function) {
    switch (function) {
        case URB_FUNCTION_VENDOR_DEVICE:
            return 0x40;
        case URB_FUNCTION_VENDOR_INTERFACE:
            return 0x41;
        case URB_FUNCTION_VENDOR_ENDPOINT:
            return 0x42;
        case URB_FUNCTION_VENDOR_OTHER:
            return 0x43;
        case URB_FUNCTION_CLASS_DEVICE:
            return 0x20;
        case URB_FUNCTION_CLASS_INTERFACE:
            return 0x21;
        case URB_FUNCTION_CLASS_ENDPOINT:
            return 0x22;
        default:  // URB_FUNCTION_CLASS_OTHER
            return 0x23;
    }
}

// Copies a device-to-host reply into the client's buffer, clipped to it; the URB's length becomes the
// count delivered, so a short reply is seen as short.
void DeliverReply(const std::vector<uint8_t>& reply, uint8_t* buffer, ULONG* transferBufferLength) {
    const size_t n = std::min<size_t>(reply.size(), *transferBufferLength);
    if (n != 0) {
        memcpy(buffer, reply.data(), n);
    }
    *transferBufferLength = static_cast<ULONG>(n);
}

}  // namespace

void Bus::Impl::ExecuteUrb(Request& r) {
    URB& urb = *r.urb;
    switch (urb.UrbHeader.Function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            const std::vector<USBD_PIPE_HANDLE> before = configuration.PipesOf(-1);
            const USBD_STATUS status = configuration.SelectConfiguration(urb.UrbSelectConfiguration);
            if (USBD_SUCCESS(status)) {
                EndTransfers(before, Result(USBD_STATUS_CANCELED));
            }
            r.Finish(Result(status));
            return;
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            const std::vector<USBD_PIPE_HANDLE> before =
                configuration.PipesOf(urb.UrbSelectInterface.Interface.InterfaceNumber);
            const USBD_STATUS status = configuration.SelectInterface(urb.UrbSelectInterface);
            if (USBD_SUCCESS(status)) {
                EndTransfers(before, Result(USBD_STATUS_CANCELED));
            }
            r.Finish(Result(status));
            return;
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            r.Finish(PipeRequest(urb.UrbPipeRequest, urb.UrbHeader.Function));
            return;
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            urb.UrbGetCurrentFrameNumber.FrameNumber =
                static_cast<ULONG>(CurrentSlot(ntsim::Now100ns()) / (highSpeed ? 8 : 1));
            r.Finish(kSuccess);
            return;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            r.Finish(GetDescriptor(urb.UrbControlDescriptorRequest));
            return;
        case URB_FUNCTION_ISOCH_TRANSFER:
            ScheduleIsochronous(r);
            return;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            ScheduleBulk(r);
            return;
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
            r.Finish(VendorOrClass(urb.UrbControlVendorClassRequest));
            return;
        default:
            r.Finish(StandardQuery(urb));
            return;
    }
}

// Device and configuration descriptors come from the model; the device has no other descriptor a
// GET_DESCRIPTOR can reach and stalls, as devices do.
Outcome Bus::Impl::GetDescriptor(_URB_CONTROL_DESCRIPTOR_REQUEST& u) {
    uint8_t* buffer = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
    if (buffer == nullptr && u.TransferBufferLength != 0) {
        return Result(USBD_STATUS_INVALID_PARAMETER);
    }
    std::vector<uint8_t> reply;
    if (u.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && u.Index == 0) {
        reply = model.DeviceDescriptor();
    } else if (u.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && u.Index == 0) {
        reply = model.ConfigurationDescriptor();
    } else {
        u.TransferBufferLength = 0;
        return Result(USBD_STATUS_STALL_PID);
    }
    // wLength is 16 bits: a larger buffer still asks for at most 65535 bytes.
    reply.resize(std::min<size_t>(reply.size(), 0xFFFF));
    DeliverReply(reply, buffer, &u.TransferBufferLength);
    return kSuccess;
}

Outcome Bus::Impl::VendorOrClass(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST& u) {
    uint8_t* buffer = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
    if ((buffer == nullptr && u.TransferBufferLength != 0) || u.TransferBufferLength > 0xFFFF) {
        return Result(USBD_STATUS_INVALID_PARAMETER);
    }
    const bool in = USBD_TRANSFER_DIRECTION(u.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
    SetupPacket setup;
    // The reserved bits let a client name a recipient the URB functions do not cover.
    setup.bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0x00) | RequestTypeOf(u.Hdr.Function) |
                                               (u.RequestTypeReservedBits & 0x1F));
    setup.bRequest = u.Request;
    setup.wValue = u.Value;
    setup.wIndex = u.Index;
    setup.wLength = static_cast<uint16_t>(u.TransferBufferLength);
    std::vector<uint8_t> data;
    if (!in && u.TransferBufferLength != 0) {
        data.assign(buffer, buffer + u.TransferBufferLength);
    }
    if (model.Control(setup, data) == ControlResult::kStall) {
        u.TransferBufferLength = 0;
        return Result(USBD_STATUS_STALL_PID);
    }
    if (in) {
        DeliverReply(data, buffer, &u.TransferBufferLength);
    }
    return kSuccess;
}

Outcome Bus::Impl::PipeRequest(_URB_PIPE_REQUEST& u, USHORT function) {
    detail::OpenPipe* pipe = configuration.FindPipe(u.PipeHandle);
    if (pipe == nullptr) {
        return Result(USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    if (function == URB_FUNCTION_ABORT_PIPE) {
        EndTransfers({u.PipeHandle}, Result(USBD_STATUS_CANCELED));
        pipe->nextSlot = 0;
        return kSuccess;
    }
    // A reset under transfers in flight would lose them silently; the client must abort first.
    if (HasTransfers(u.PipeHandle)) {
        return Result(USBD_STATUS_ERROR_BUSY);
    }
    if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
        pipe->halted = false;
    }
    if (function != URB_FUNCTION_SYNC_CLEAR_STALL) {
        pipe->nextSlot = 0;
    }
    return kSuccess;
}

// GET_STATUS, GET_CONFIGURATION, GET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT), answered from what
// the bus knows of the device.
Outcome Bus::Impl::StandardQuery(URB& urb) {
    const USHORT function = urb.UrbHeader.Function;
    if (function == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) {
        const _URB_CONTROL_FEATURE_REQUEST& f = urb.UrbControlFeatureRequest;
        detail::OpenPipe* pipe = configuration.FindEndpoint(static_cast<uint8_t>(f.Index));
        if (f.FeatureSelector != USB_FEATURE_ENDPOINT_STALL || pipe == nullptr) {
            return Result(USBD_STATUS_STALL_PID);
        }
        pipe->halted = false;
        return kSuccess;
    }
    // The three read requests share the descriptor request's layout up to the setup fields.
    _URB_CONTROL_DESCRIPTOR_REQUEST& u = urb.UrbControlDescriptorRequest;
    uint8_t* buffer = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
    if (buffer == nullptr && u.TransferBufferLength != 0) {
        return Result(USBD_STATUS_INVALID_PARAMETER);
    }
    std::vector<uint8_t> reply;
    switch (function) {
        case URB_FUNCTION_GET_CONFIGURATION:
            reply = {configuration.ConfigurationValue()};
            break;
        case URB_FUNCTION_GET_INTERFACE: {
            uint8_t alt = 0;
            if (!configuration.AlternateSetting(
                    static_cast<uint8_t>(urb.UrbControlGetInterfaceRequest.Interface), &alt)) {
                return Result(USBD_STATUS_STALL_PID);
            }
            reply = {alt};
            break;
        }
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
            const detail::OpenPipe* pipe =
                configuration.FindEndpoint(static_cast<uint8_t>(urb.UrbControlGetStatusRequest.Index));
            if (pipe == nullptr) {
                return Result(USBD_STATUS_STALL_PID);
            }
            reply = {static_cast<uint8_t>(pipe->halted ? 1 : 0), 0};
            break;
        }
        default:  // GET_STATUS from the device or an interface: bus powered, no remote wake-up armed
            reply = {0, 0};
            break;
    }
    DeliverReply(reply, buffer, &u.TransferBufferLength);
    return kSuccess;
}

}  // namespace usbsim
