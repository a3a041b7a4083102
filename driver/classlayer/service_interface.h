// The camera service interface: the routines the class layer offers the camera layer, handed out as the
// answer to a PnP query-interface request so the camera reaches them the way a filter on another stack
// would.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct CameraContext;
struct DeviceExtension;

// {2BCB75C0-B27F-11D1-BA41-00A0C90D2B05}
inline constexpr GUID kCameraServiceInterfaceGuid = {
    0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
inline constexpr USHORT kCameraServiceInterfaceSize = 72;
inline constexpr USHORT kCameraServiceInterfaceVersion = 0x200;

// Completion of a bulk or interrupt transfer started through the interface: DISPATCH_LEVEL, no locks held.
typedef VOID (*CAMERA_TRANSFER_COMPLETE)(CameraContext* Context, PVOID CompletionContext, NTSTATUS Status,
                                         ULONG Extra);

// The services may be called at up to DISPATCH_LEVEL, holding no lock of the class layer.
typedef NTSTATUS (*SERVICE_WAIT_FOR_INTERRUPT_DATA)(CameraContext* Context, ULONG PipeIndex, PVOID Buffer,
                                                    ULONG Length, CAMERA_TRANSFER_COMPLETE Completion,
                                                    PVOID CompletionContext, BOOLEAN Repeat);
typedef NTSTATUS (*SERVICE_TRANSFER_BULK_DATA)(CameraContext* Context, ULONG PipeIndex, PVOID Buffer,
                                               ULONG Length, CAMERA_TRANSFER_COMPLETE Completion,
                                               PVOID CompletionContext);
typedef BOOLEAN (*SERVICE_SET_STREAM_FORMAT)(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb);
// State 1 stops the video pipe, 0 starts it again.
typedef NTSTATUS (*SERVICE_SET_PIPE_STATE)(CameraContext* Context, ULONG State);
typedef NTSTATUS (*SERVICE_CANCEL_BULK_TRANSFER)(CameraContext* Context, ULONG PipeIndex);

struct CameraServiceInterface {
    INTERFACE Header;  // Size, Version, and the requester's context and reference routines
    SERVICE_WAIT_FOR_INTERRUPT_DATA WaitForInterruptData;  // null when the device has no interrupt pipe
    SERVICE_TRANSFER_BULK_DATA TransferBulkData;
    SERVICE_SET_STREAM_FORMAT SetStreamFormat;
    SERVICE_SET_PIPE_STATE SetPipeState;
    SERVICE_CANCEL_BULK_TRANSFER CancelBulkTransfer;
};
static_assert(sizeof(CameraServiceInterface) == kCameraServiceInterfaceSize);

// The class layer's answer to SRB_UNKNOWN_DEVICE_COMMAND carrying IRP_MJ_PNP; returns the SRB status.
NTSTATUS AnswerPnpRequest(DeviceExtension* Extension, PIRP Irp);

// The routines the answer hands out (pipe_services.cpp and stream_requests.cpp).
NTSTATUS WaitForInterruptData(CameraContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                              CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext, BOOLEAN Repeat);
NTSTATUS TransferBulkData(CameraContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                          CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext);
BOOLEAN SetStreamFormat(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb);
NTSTATUS SetPipeState(CameraContext* Context, ULONG State);
NTSTATUS CancelBulkTransfer(CameraContext* Context, ULONG PipeIndex);
