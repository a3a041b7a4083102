// The table through which the class layer reaches the camera layer. The class layer never calls camera
// code any other way, so a different camera is a different table.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

struct CameraContext;

// The only table form this driver installs; an older form exists in the interface but is never used.
inline constexpr ULONG kCameraCallbackTableVersion = 0x200;

typedef NTSTATUS (*CAMERA_INITIALIZE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
typedef NTSTATUS (*CAMERA_UNINITIALIZE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
// Returns the number of packet bytes, payload header included, that belong to the image.
typedef ULONG (*CAMERA_PROCESS_USB_PACKET)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                           PVOID FrameContext, PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket,
                                           PVOID SyncBuffer, PUSBD_ISO_PACKET_DESCRIPTOR DataPacket,
                                           PVOID DataBuffer, PBOOLEAN NewFrame, PULONG PacketFlags,
                                           PULONG PacketResult);
typedef VOID (*CAMERA_NEW_VIDEO_FRAME)(CameraContext* Context, PVOID FrameContext, ULONG StreamNumber,
                                       PULONG FrameLength);
typedef NTSTATUS (*CAMERA_PROCESS_RAW_FRAME)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                             PVOID FrameContext, PVOID FrameBuffer, ULONG FrameLength,
                                             PVOID RawBuffer, ULONG RawLength, ULONG PacketCount,
                                             PULONG BytesReturned, ULONG ReceivedBytes, ULONG StreamNumber);
typedef NTSTATUS (*CAMERA_START_CAPTURE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                         ULONG StreamNumber);
typedef NTSTATUS (*CAMERA_STOP_CAPTURE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                        ULONG StreamNumber);
// PipeConfig receives one word per pipe of Interface: low byte stream association, high byte role.
typedef NTSTATUS (*CAMERA_CONFIGURE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                     PUSBD_INTERFACE_INFORMATION Interface,
                                     PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, ULONG PipeCount,
                                     PUSHORT PipeConfig, PUSB_DEVICE_DESCRIPTOR DeviceDescriptor);
typedef NTSTATUS (*CAMERA_SAVE_STATE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
typedef NTSTATUS (*CAMERA_RESTORE_STATE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                         PVOID Argument1, PVOID Argument2);
// Format points at the stream's 152-byte KS_DATAFORMAT_VIDEOINFOHEADER copy.
typedef NTSTATUS (*CAMERA_ALLOCATE_BANDWIDTH)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                              PULONG RawFrameLength, PVOID Format, ULONG StreamNumber);
typedef NTSTATUS (*CAMERA_FREE_BANDWIDTH)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                          ULONG StreamNumber);

// Thirteen pointer-sized slots in this order; every callback takes the stream number last.
struct CameraCallbackTable {
    ULONG_PTR Signature;  // 0; never called
    CAMERA_INITIALIZE Initialize;
    CAMERA_UNINITIALIZE Uninitialize;
    CAMERA_PROCESS_USB_PACKET ProcessUsbPacket;
    CAMERA_NEW_VIDEO_FRAME NewVideoFrame;
    CAMERA_PROCESS_RAW_FRAME ProcessRawVideoFrame;
    CAMERA_START_CAPTURE StartCapture;
    CAMERA_STOP_CAPTURE StopCapture;
    CAMERA_CONFIGURE Configure;
    CAMERA_SAVE_STATE SaveState;
    CAMERA_RESTORE_STATE RestoreState;
    CAMERA_ALLOCATE_BANDWIDTH AllocateBandwidth;
    CAMERA_FREE_BANDWIDTH FreeBandwidth;
};
static_assert(sizeof(CameraCallbackTable) == 13 * sizeof(PVOID));
