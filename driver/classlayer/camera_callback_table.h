// The table through which the class layer reaches the camera layer. The class layer never calls camera
// code any other way, so a different camera is a different table.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

struct CameraContext;

// Bytes of the device extension the camera layer's record (CameraContext) takes. The class layer keeps the
// room and hands the record's address to every callback; it never looks inside, except at the first
// 16-bit field (CameraControlRequestKind).
inline constexpr ULONG kCameraContextSize = 10275;

// The only table form this driver installs; an older form exists in the interface but is never used.
inline constexpr ULONG kCameraCallbackTableVersion = 0x200;

// PASSIVE_LEVEL, no locks held: while SRB_INITIALIZE_DEVICE configures the device.
typedef NTSTATUS (*CAMERA_INITIALIZE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
// PASSIVE_LEVEL, no locks held: at the final teardown.
typedef NTSTATUS (*CAMERA_UNINITIALIZE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
// DISPATCH_LEVEL, under the stream's frame spin lock: once per completed packet, in order. Returns the
// number of packet bytes, payload header included, that belong to the image.
typedef ULONG (*CAMERA_PROCESS_USB_PACKET)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                           PVOID FrameContext, PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket,
                                           PVOID SyncBuffer, PUSBD_ISO_PACKET_DESCRIPTOR DataPacket,
                                           PVOID DataBuffer, PBOOLEAN NewFrame, PULONG PacketFlags,
                                           PULONG PacketResult);
// Up to DISPATCH_LEVEL: under the stream's frame spin lock when the engine starts a frame, with no lock
// before a bulk write.
typedef VOID (*CAMERA_NEW_VIDEO_FRAME)(CameraContext* Context, PVOID FrameContext, ULONG StreamNumber,
                                       PULONG FrameLength);
// PASSIVE_LEVEL in the frame job, holding the stream's frame semaphore; DISPATCH_LEVEL under the frame
// spin lock, with a null frame buffer, when the read the frame was for is cancelled.
typedef NTSTATUS (*CAMERA_PROCESS_RAW_FRAME)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                             PVOID FrameContext, PVOID FrameBuffer, ULONG FrameLength,
                                             PVOID RawBuffer, ULONG RawLength, ULONG PacketCount,
                                             PULONG BytesReturned, ULONG ReceivedBytes, ULONG StreamNumber);
// PASSIVE_LEVEL, holding StreamSemaphore (start and stop alike).
typedef NTSTATUS (*CAMERA_START_CAPTURE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                         ULONG StreamNumber);
typedef NTSTATUS (*CAMERA_STOP_CAPTURE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                        ULONG StreamNumber);
// PASSIVE_LEVEL, no locks held. PipeConfig receives one word per pipe of Interface: low byte stream
// association, high byte role.
typedef NTSTATUS (*CAMERA_CONFIGURE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                     PUSBD_INTERFACE_INFORMATION Interface,
                                     PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, ULONG PipeCount,
                                     PUSHORT PipeConfig, PUSB_DEVICE_DESCRIPTOR DeviceDescriptor);
// PASSIVE_LEVEL, no locks held: power transitions (save on the way to D3, restore on the way to D0).
typedef NTSTATUS (*CAMERA_SAVE_STATE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
typedef NTSTATUS (*CAMERA_RESTORE_STATE)(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                         PVOID Argument1, PVOID Argument2);
// PASSIVE_LEVEL, holding StreamSemaphore (allocation and release alike). Format points at the stream's
// 152-byte KS_DATAFORMAT_VIDEOINFOHEADER copy.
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
