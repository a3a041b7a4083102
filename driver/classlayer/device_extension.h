// The per-camera record the stream class driver allocates (DeviceExtensionSize bytes, zeroed): first the
// class layer's section, then room for the camera layer's CameraContext, which the class layer knows
// only by its size and address. The record is byte-packed; everything whose address is handed to the
// kernel (lists, semaphores, spin locks, timers, interlocked targets) is kept at an 8-byte offset, which
// the asserts below hold to.
#pragma once

#include <ntddk.h>
#include <strmini.h>
#include <usbdlib.h>

#include "driver/classlayer/camera_callback_table.h"
#include "driver/classlayer/idle_watch.h"

struct StreamExtension;
struct Transfer;

inline constexpr ULONG kDeviceExtensionSize = 12323;
inline constexpr ULONG kClassLayerSectionSize = 2048;
inline constexpr ULONG kDeviceExtensionSignature = 0x45564544;  // "DEVE" in memory order
inline constexpr ULONG kMaxStreams = 2;

// DeviceState values.
inline constexpr ULONG kDeviceStateStopped = 0;  // not yet initialized, or uninitialized
inline constexpr ULONG kDeviceStateInitializing = 1;
inline constexpr ULONG kDeviceStateStarted = 2;
inline constexpr ULONG kDeviceStateStopping = 255;  // uninitialize or surprise removal under way

// FeatureBits.
inline constexpr ULONG kFeatureNoRawBufferStream0 = 0x1;
inline constexpr ULONG kFeatureNoRawBufferStream1 = 0x2;
inline constexpr ULONG kFeatureStillFormatMustMatch = 0x4;
inline constexpr ULONG kFeatureStillButtonEvents = 0x8;

// Pipe roles and stream associations, as the camera's pipe-configuration words give them (low byte
// association, high byte role).
inline constexpr UCHAR kAssociationVideo = 1;
inline constexpr UCHAR kAssociationStill = 2;
inline constexpr UCHAR kAssociationBoth = 3;
inline constexpr UCHAR kRoleData = 1;
inline constexpr UCHAR kRoleSharedData = 2;
inline constexpr UCHAR kRoleSync = 4;
inline constexpr UCHAR kRoleIgnore = 8;
inline constexpr UCHAR kNoStream = 255;
inline constexpr ULONG kMaxInterruptPipes = 4;  // of the control interface

// One pipe of the selected interface.
struct PipeEntry {
    UCHAR PipeType;  // USBD_PIPE_TYPE & 3: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    UCHAR IsInput;   // 1 = device to host
    USHORT MaxPacketSize;
    UCHAR StreamAssociation;
    UCHAR PipeRole;
    Transfer* ActiveTransfer;     // bulk or interrupt transfer in flight; under PipeLock
    Transfer* SuspendedTransfer;  // set aside while an alternate setting changes; under PipeLock
};

#pragma pack(push, 1)
struct DeviceExtension {
    ULONG Signature;
    ULONG Reserved0;
    StreamExtension* Streams[kMaxStreams];  // the open stream of each stream number, or null
    // Control requests of one stream run one at a time; the rest wait here. Protected by ControlLock.
    LIST_ENTRY ControlWaiting[kMaxStreams];
    ULONG ControlBusy[kMaxStreams];
    KSPIN_LOCK ControlLock;
    // Serializes stream open and close, start, run, halt and stop, port status and pipe restart.
    KSEMAPHORE StreamSemaphore;
    // One synchronous URB at a time per adapter.
    KSEMAPHORE UrbSemaphore;
    ULONG StreamCount;
    volatile ULONG DeviceState;
    ULONG StreamOpenCount[kMaxStreams];

    // What the device start learnt of the device.
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;                // 18-byte copy
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // wTotalLength-byte copy
    PUSBD_INTERFACE_INFORMATION CurrentInterfaceInfo;
    PUSBD_INTERFACE_INFORMATION InterruptInterfaceInfo;  // only with HasInterruptPipe
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    PipeEntry* PipeTable;
    ULONG PipeCount;
    USHORT CurrentInterfaceInfoCapacity;  // bytes allocated for the copies above
    USHORT InterruptInterfaceInfoCapacity;
    LONG IsoPipeIndex;  // -1 when absent
    LONG BulkPipeIndex;
    LONG SyncPipeIndex;
    UCHAR IsoStreamNumber;  // kNoStream when absent
    UCHAR BulkStreamNumber;
    UCHAR IsVideoClassDevice;
    UCHAR HasInterruptPipe;
    UCHAR StreamingAltZeroEmpty;
    UCHAR CurrentAlternateSetting;
    UCHAR SurpriseRemoved;
    UCHAR StillFromCapturePipe;  // stream 1 is served from the capture stream's pipe
    ULONG FeatureBits;
    ULONG OsLevel;

    // Power and the idle watch.
    ULONG CurrentPowerState;  // DEVICE_POWER_STATE; D0 (1) once initialized
    ULONG RequestedPowerState;
    UCHAR SelectiveSuspendEnabled;  // "EnableSS" was 1 and the power-state callback is registered
    UCHAR IdleAllowed;              // the device may be suspended now
    UCHAR IdleNotifyBusy;           // the last SRB_NOTIFY_IDLE_STATE said the device is in use
    UCHAR IdleWatchEnabled;
    ULONG IdleCountdown;  // idle timer ticks to skip
    ULONG IdleInterval;   // milliseconds

    // Streaming engine.
    volatile LONG RecoveryBusy[kMaxStreams];  // -1 when no recovery runs for that stream number
    LONG StillButtonSubscribers;
    ULONG WorkField;
    KSPIN_LOCK PipeLock;  // Protects ActiveTransfer and SuspendedTransfer of every PipeEntry.
    // Deferred control requests still to run, plus one held from initialization to the final teardown,
    // which waits on DeferredControlsDone until the work items are gone. Changed under ControlLock.
    LONG DeferredControls;
    volatile LONG TeardownPending;  // 1 from a successful initialization until the final teardown
    KEVENT DeferredControlsDone;
    // Frame jobs of both streams run one at a time, in the order their frames finished: the camera's
    // frame pipeline has one set of working buffers per camera.
    KSEMAPHORE FrameJobSemaphore;

    // The camera layer and the device stack.
    CameraCallbackTable Callbacks;
    ULONG InterfaceVersion;  // kCameraCallbackTableVersion once Callbacks is installed
    ULONG Reserved2;
    PUSHORT PipeConfig;     // the words Configure filled, one per pipe
    ULONG PipeConfigCount;  // words in PipeConfig
    ULONG Reserved3;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT ClassDeviceObject;  // the stream class driver's functional device object
    PDEVICE_OBJECT BusDeviceObject;    // every USB request and every callback gets this one

    // The idle watch: timer, DPC, events, the idle notification and the power-state callback.
    IdleWatchState Idle;

    // Interrupt transfers in flight on the control interface's pipes, and those set aside while an
    // alternate setting changes; under PipeLock.
    Transfer* InterruptActive[kMaxInterruptPipes];
    Transfer* InterruptSuspended[kMaxInterruptPipes];
    volatile LONG InterruptHold;  // 0, or why reads stop: kHoldFree or kHoldSetAside; under PipeLock
    volatile LONG InterruptLive;  // interrupt requests neither freed nor set aside

    // Room that keeps the class layer's section at its fixed size.
    UCHAR Reserved[kClassLayerSectionSize - 496 - sizeof(IdleWatchState) -
                   2 * kMaxInterruptPipes * sizeof(Transfer*) - 8];

    UCHAR CameraArea[kCameraContextSize];  // the CameraContext
};
#pragma pack(pop)

static_assert(sizeof(DeviceExtension) == kDeviceExtensionSize);
static_assert(offsetof(DeviceExtension, CameraArea) == kClassLayerSectionSize);
static_assert(offsetof(DeviceExtension, Streams) % 8 == 0);
static_assert(offsetof(DeviceExtension, ControlWaiting) % 8 == 0);
static_assert(offsetof(DeviceExtension, ControlLock) % 8 == 0);
static_assert(offsetof(DeviceExtension, StreamSemaphore) % 8 == 0);
static_assert(offsetof(DeviceExtension, UrbSemaphore) % 8 == 0);
static_assert(offsetof(DeviceExtension, DeviceDescriptor) % 8 == 0);
static_assert(offsetof(DeviceExtension, RecoveryBusy) % 8 == 0);
static_assert(offsetof(DeviceExtension, PipeLock) % 8 == 0);
static_assert(offsetof(DeviceExtension, StillButtonSubscribers) % 4 == 0);
static_assert(offsetof(DeviceExtension, TeardownPending) % 4 == 0);
static_assert(offsetof(DeviceExtension, Callbacks) % 8 == 0);
static_assert(offsetof(DeviceExtension, Idle) == 496);
static_assert(offsetof(DeviceExtension, InterruptActive) % 8 == 0);
static_assert(offsetof(DeviceExtension, FrameJobSemaphore) % 8 == 0);
static_assert(offsetof(DeviceExtension, DeferredControlsDone) % 8 == 0);

inline CameraContext* CameraContextOf(DeviceExtension* extension) {
    return reinterpret_cast<CameraContext*>(extension->CameraArea);
}
inline const CameraContext* CameraContextOf(const DeviceExtension* extension) {
    return reinterpret_cast<const CameraContext*>(extension->CameraArea);
}
inline DeviceExtension* ExtensionOf(CameraContext* context) {
    return reinterpret_cast<DeviceExtension*>(reinterpret_cast<PUCHAR>(context) -
                                              offsetof(DeviceExtension, CameraArea));
}

// The URB function the camera wants its next control request sent with: the first 16-bit field of its
// record, by the contract of the two layers.
inline USHORT CameraControlRequestKind(const CameraContext* context) {
    USHORT kind;
    RtlCopyMemory(&kind, context, sizeof(kind));
    return kind;
}

// Runs at up to DISPATCH_LEVEL; a plain read of a value written at PASSIVE_LEVEL.
inline ULONG ReadDeviceState(const DeviceExtension* extension) {
    return __atomic_load_n(&extension->DeviceState, __ATOMIC_ACQUIRE);
}
inline void WriteDeviceState(DeviceExtension* extension, ULONG state) {
    __atomic_store_n(&extension->DeviceState, state, __ATOMIC_RELEASE);
}
