/*
 * Selects an alternate setting on one of the two interfaces whose records the class layer keeps:
 * the interrupt interface or the current (streaming) interface. SelectAlternateSetting finds the
 * stored record whose interface number matches the caller's. For the interrupt interface it
 * suspends that pipe's transfers around the change. SelectInterface sends a synchronous
 * select-interface request sized for the stored record's pipes, checks that the bus's answer fits
 * that room, and copies the answer into both the stored record and the caller's. Only a selection
 * on the current interface updates CurrentAlternateSetting.
 */
#include "driver/classlayer/alternate_setting.h"

#include "driver/classlayer/descriptor_reader.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"

namespace {

// Bytes of an interface record with no pipes, its header alone; the smallest record a caller may
// pass.
inline constexpr ULONG kInterfaceHeader = GET_USBD_INTERFACE_SIZE(0);

// Copies the bus's answer into a record of Capacity bytes; with KeepShape the record keeps its own
// Length and NumberOfPipes.
NTSTATUS CopyAnswer(PUSBD_INTERFACE_INFORMATION Record, ULONG Capacity,
                    const USBD_INTERFACE_INFORMATION* Answer, ULONG AnswerBytes, bool KeepShape) {
    // Saved before the copy overwrites the record, so that KeepShape can restore its own Length
    // and NumberOfPipes afterwards.
    const USHORT length = Record->Length;
    const ULONG pipes = Record->NumberOfPipes;
    // Without KeepShape, an answer larger than the record fails instead of being cut short. With
    // KeepShape, the copy is clipped to Capacity.
    if (!KeepShape && AnswerBytes > Capacity) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Record, Answer, AnswerBytes < Capacity ? AnswerBytes : Capacity);
    if (KeepShape) {
        Record->Length = length;
        Record->NumberOfPipes = pipes;
    }
    return STATUS_SUCCESS;
}

// Sends the select-interface request for Target's interface; the request has room for Target's pipes.
NTSTATUS SelectInterface(DeviceExtension* Extension, PUSBD_INTERFACE_INFORMATION Target, ULONG TargetCapacity,
                         PUSBD_INTERFACE_INFORMATION Interface) {
    PAGED_CODE();
    // A target with no pipes still gets room for one pipe, the one-pipe shape the streaming record
    // keeps.
    const ULONG pipes = Target->NumberOfPipes != 0 ? Target->NumberOfPipes : 1;
    const ULONG urbSize = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    // Bytes the request has for interface information after the select-interface request's fixed
    // fields.
    const ULONG room = urbSize - offsetof(struct _URB_SELECT_INTERFACE, Interface);
    // The caller's record is copied into the request: it must hold a header and fit the room.
    if (Interface->Length < kInterfaceHeader || Interface->Length > room) {
        return STATUS_INVALID_PARAMETER;
    }
    PoolBlock block(urbSize, kTagUrb);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PURB urb = block.As<URB>();
    urb->UrbHeader.Length = (USHORT)urbSize;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = Extension->ConfigurationHandle;
    RtlCopyMemory(&urb->UrbSelectInterface.Interface, Interface, Interface->Length);
    NTSTATUS status = UrbOutcome(SubmitUrbSync(Extension, urb), urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const USBD_INTERFACE_INFORMATION* answer = &urb->UrbSelectInterface.Interface;
    // The answer must describe no more pipes than the room the request gave it.
    if (answer->NumberOfPipes > 0xFF || GET_USBD_INTERFACE_SIZE(answer->NumberOfPipes) > room) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    const ULONG answerBytes = GET_USBD_INTERFACE_SIZE(answer->NumberOfPipes);
    // Alternate setting 0 of the current streaming interface is answered with zero pipes.
    // Restoring the one-pipe Length and NumberOfPipes keeps both records large enough for the
    // later settings that bring a pipe.
    const bool keepShape = Target == Extension->CurrentInterfaceInfo &&
                           Target->SubClass == kSubclassVideoStreaming && Interface->AlternateSetting == 0;
    status = CopyAnswer(Target, TargetCapacity, answer, answerBytes, keepShape);
    if (NT_SUCCESS(status)) {
        status = CopyAnswer(Interface, Interface->Length, answer, answerBytes, keepShape);
    }
    // A selection on the interrupt interface leaves CurrentAlternateSetting unchanged.
    if (NT_SUCCESS(status) && Target == Extension->CurrentInterfaceInfo) {
        Extension->CurrentAlternateSetting = answer->AlternateSetting;
    }
    return status;
}

}  // namespace

NTSTATUS SelectAlternateSetting(CameraContext* Context, PUSBD_INTERFACE_INFORMATION Interface) {
    PAGED_CODE();
    if (Context == nullptr || Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceExtension* extension = ExtensionOf(Context);
    PUSBD_INTERFACE_INFORMATION interruptInfo = extension->InterruptInterfaceInfo;
    PUSBD_INTERFACE_INFORMATION currentInfo = extension->CurrentInterfaceInfo;
    const bool interruptMatch =
        interruptInfo != nullptr && interruptInfo->InterfaceNumber == Interface->InterfaceNumber;
    PUSBD_INTERFACE_INFORMATION target = nullptr;
    ULONG capacity = 0;
    // The interrupt record is matched first, so when both records carry the same interface number,
    // the interrupt record is the target.
    if (interruptMatch) {
        target = interruptInfo;
        capacity = extension->InterruptInterfaceInfoCapacity;
    } else if (currentInfo != nullptr && currentInfo->InterfaceNumber == Interface->InterfaceNumber) {
        target = currentInfo;
        capacity = extension->CurrentInterfaceInfoCapacity;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // The interrupt pipe's transfers would not survive the interface change: set them aside meanwhile.
    if (interruptMatch && !NT_SUCCESS(SuspendPipeTransfers(extension))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    const NTSTATUS status = SelectInterface(extension, target, capacity, Interface);
    // Transfers resume whether the selection succeeded or failed.
    if (interruptMatch) {
        ResumePipeTransfers(extension);
    }
    return status;
}
