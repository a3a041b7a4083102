// The per-stream and per-request records the stream class driver allocates with the registered sizes
// (PerStreamExtensionSize, PerRequestExtensionSize), zeroed, and the camera's stream routines.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>
#include <strmini.h>

struct CameraContext;
struct DeviceExtension;
struct Transfer;

inline constexpr ULONG kStreamExtensionSize = 1880;
inline constexpr ULONG kRequestExtensionSize = 92;
inline constexpr ULONG kStreamExtensionSignature = 0x4348414E;   // "NAHC" in memory order
inline constexpr ULONG kRequestExtensionSignature = 0x45425253;  // "SRBE" in memory order
inline constexpr ULONG kMaxTransfers = 4;

// TransferType.
inline constexpr UCHAR kTransferNone = 0;
inline constexpr UCHAR kTransferIsochronous = 1;
inline constexpr UCHAR kTransferBulk = 2;

// A camera stream routine sees each stream request before the class layer; setting *Claimed keeps the
// class layer out of that request (the routine then completes it). Up to DISPATCH_LEVEL, no locks held.
typedef VOID (*CAMERA_STREAM_ROUTINE)(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, PBOOLEAN Claimed);

// The front hands the camera's two routines to the class layer in the stream object's routine slots at
// SRB_OPEN_STREAM; the class layer saves them and puts its own routines there. The slots are typed for
// the stream class, so the routines pass through the generic function-pointer type.
typedef void (*GENERIC_ROUTINE)();
inline void OfferCameraStreamRoutines(PHW_STREAM_OBJECT StreamObject, CAMERA_STREAM_ROUTINE DataRoutine,
                                      CAMERA_STREAM_ROUTINE ControlRoutine) {
    StreamObject->ReceiveDataPacket =
        reinterpret_cast<PHW_RECEIVE_STREAM_DATA_SRB>(reinterpret_cast<GENERIC_ROUTINE>(DataRoutine));
    StreamObject->ReceiveControlPacket =
        reinterpret_cast<PHW_RECEIVE_STREAM_CONTROL_SRB>(reinterpret_cast<GENERIC_ROUTINE>(ControlRoutine));
}
inline CAMERA_STREAM_ROUTINE OfferedDataRoutine(PHW_STREAM_OBJECT StreamObject) {
    return reinterpret_cast<CAMERA_STREAM_ROUTINE>(
        reinterpret_cast<GENERIC_ROUTINE>(StreamObject->ReceiveDataPacket));
}
inline CAMERA_STREAM_ROUTINE OfferedControlRoutine(PHW_STREAM_OBJECT StreamObject) {
    return reinterpret_cast<CAMERA_STREAM_ROUTINE>(
        reinterpret_cast<GENERIC_ROUTINE>(StreamObject->ReceiveControlPacket));
}

// Per-stream counters, as tests and the host report them.
struct StreamCounters {
    ULONG Packets;          // packets handed to the camera
    ULONG EmptyPackets;     // packets without payload
    ULONG BadPackets;       // packets the camera refused or the bus failed
    ULONG FramesCompleted;  // frames handed to frame completion
    ULONG FramesDropped;    // frames thrown away as damaged, or begun with no read waiting
    ULONG TransferErrors;   // transfers that came back failed
    ULONG Recoveries;       // pipe restarts after transfer errors
    ULONG Reserved;
};

// One SRB's record: a read waits in PendingReads, then is filled as CurrentRead.
#pragma pack(push, 4)
struct RequestExtension {
    ULONG Signature;
    ULONG Flags;           // kReadFlag*
    LIST_ENTRY ListEntry;  // in the stream's PendingReads
    PIRP Irp;
    PHW_STREAM_REQUEST_BLOCK Srb;
    PUCHAR RawBuffer;  // kTagRawFrame pool, or the SRB's own buffer for a stream without raw buffers
    ULONG RawBufferLength;
    ULONG FrameLength;
    UCHAR FrameContext[36];  // scratch the camera callbacks receive as their frame context
};
#pragma pack(pop)
static_assert(sizeof(RequestExtension) == kRequestExtensionSize);
// The application cancelled the read while its frame was on the way; it completes when the transfer is
// back. Set under FrameLock.
inline constexpr ULONG kReadFlagCancelled = 0x1;
static_assert(offsetof(RequestExtension, ListEntry) == 8);
static_assert(offsetof(RequestExtension, Irp) == 24);

struct StreamExtension {
    ULONG Signature;
    DeviceExtension* Device;
    ULONG StreamFlags;  // kStreamFlag*
    volatile ULONG Streaming;
    ULONG ChannelPrepared;
    ULONG StillFromCapture;  // the still stream, served from the capture stream's pipe
    KTIMER WatchdogTimer;
    KDPC WatchdogDpc;
    KEVENT StopDoneEvent;
    KEVENT ResetDoneEvent;
    KEVENT WatchdogIdleEvent;
    RequestExtension* CurrentRead;  // the read whose frame is being collected; under FrameLock
    KSPIN_LOCK FrameLock;           // Protects CurrentRead.
    Transfer* Transfers[kMaxTransfers];
    LIST_ENTRY PendingReads;  // RequestExtensions waiting for a frame; under PendingReadsLock
    KSPIN_LOCK PendingReadsLock;
    ULONG RawFrameLength;
    KSEMAPHORE FrameSemaphore;  // one frame job at a time
    UCHAR StreamNumber;
    UCHAR TransferType;  // kTransfer*
    UCHAR FirstFrame;
    UCHAR NoRawBuffer;  // the stream fills the SRB's own buffer
    LONG SyncPipeIndex;
    LONG DataPipeIndex;
    HANDLE MasterClock;
    KS_FRAME_INFO FrameInfo;
    PKS_VIDEOINFOHEADER VideoInfo;  // biSize + 48 bytes, kTagFormat
    KSSTATE StreamState;
    UCHAR PipeStopped;  // SetPipeState or power-down holds the pipe
    CAMERA_STREAM_ROUTINE CameraControlRoutine;
    CAMERA_STREAM_ROUTINE CameraDataRoutine;
    PKS_DATAFORMAT_VIDEOINFOHEADER Format;  // 152-byte copy of the opening format, kTagFormat
    LONGLONG FramesCounted;
    ULONGLONG StreamStartTime;
    ULONG WorkCounter;
    volatile ULONG TransferError;
    PHW_STREAM_OBJECT StreamObject;

    // Streaming engine.
    ULONG TransferCount;       // transfers in the ring: 2, or 4 with high bandwidth
    ULONG PacketsPerTransfer;  // 32, or 256 with high bandwidth
    ULONG TransactionsPerMicroframe;
    volatile LONG OutstandingJobs;  // frame jobs queued for reads of this stream and not yet finished
    volatile ULONG StillRequested;  // the camera flagged the frame in progress as a still (method 1)
    ULONG MaxPacketSizeAtStop;      // of the data pipe when SetPipeState stopped it
    // The frame in CurrentRead; under FrameLock.
    ULONG WriteOffset;
    ULONG PacketCount;
    ULONG ReceivedBytes;
    UCHAR DropCurrent;  // the camera said the frame is damaged: the read is filled again
    UCHAR Reserved1[3];
    WORK_QUEUE_ITEM RecoveryWork;
    StreamCounters Counters;
    // Bulk frame reads: serial numbers handed out, the one reading into CurrentRead (under FrameLock),
    // and whether what the pipe delivers next is still the rest of a frame already thrown away (a
    // payload too large for its read, or a frame split over payloads). Frames complete one at a time.
    volatile LONG BulkSerials;
    ULONG BulkSerial;
    ULONG BulkResync;
    ULONG PowerHeldPipe;  // kPowerHeld*: power-down holds the pipe, and whether data flowed then
    UCHAR Reserved[kStreamExtensionSize - 632];
};
static_assert(sizeof(StreamExtension) == kStreamExtensionSize);
static_assert(offsetof(StreamExtension, Reserved) == 632);

// PowerHeldPipe.
inline constexpr ULONG kPowerHeldNone = 0;
inline constexpr ULONG kPowerHeldIdle = 1;     // open but not streaming at power-down
inline constexpr ULONG kPowerHeldRunning = 2;  // streaming at power-down: the transfers start again

inline constexpr ULONG kStreamFlagStopRequested = 0x1;
inline constexpr ULONG kStreamFlagResetRequested = 0x4;
inline constexpr ULONG kStreamFlagWatchdogActive = 0x8;
