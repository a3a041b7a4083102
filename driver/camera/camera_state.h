// The camera callbacks' share of the CameraContext: the interface copies, the chip, the negotiated
// capture and still formats, the bandwidth in use, the per-capture state of packet processing, and the
// working buffers of the image pipeline. Byte-packed like the whole context; the pointers come first and
// the record keeps a multiple of 8 bytes, so they stay aligned while the record starts at an 8-byte
// offset (asserted where it is embedded).
#pragma once

#include <ntdef.h>
#include <stddef.h>
#include <usb.h>

namespace image {
struct JpegDecoderState;
}

inline constexpr ULONG kWorkBufferCount = 4;

#pragma pack(push, 1)

// What the pipeline produces for one stream: biCompression (0 for 24-bit BGR, 'YUY2', 'MJPG', ...) and
// the picture size.
struct SelectedFormat {
    ULONG Compression;
    ULONG Width;
    ULONG Height;
    ULONG PixelCount;
};
static_assert(sizeof(SelectedFormat) == 16);

// The zoom window of the last zoomed frame, in pixels of the picture it was cut from.
struct ZoomWindow {
    LONG Width;
    LONG Height;
    LONG Left;
    LONG Top;
};
static_assert(sizeof(ZoomWindow) == 16);

struct CameraState {
    // Interface 1 (streaming) and, with more than one interface, interface 0 (control): copies of the
    // interface information Configure was given, rewritten by every alternate-setting selection.
    PUSBD_INTERFACE_INFORMATION VideoInterface;
    PUSBD_INTERFACE_INFORMATION ControlInterface;
    PVOID InterruptBuffer;  // one packet of the control interface's first pipe
    // The image pipeline's picture buffers, indexed by WorkBuffer (working_buffers.h).
    PUCHAR WorkBuffers[kWorkBufferCount];
    PUCHAR FrameBuffer;  // kFrameBufferBytes
    PUCHAR ShortBuffer;  // kShortBufferBytes
    image::JpegDecoderState* Decoder;
    // kParamFilePathBytes: "\DosDevices\" and then ParamFileName's characters.
    PWCHAR ParamFilePath;
    UNICODE_STRING ParamFileName;

    ULONG VideoInterfaceBytes;
    ULONG ControlInterfaceBytes;
    ULONG InterruptBufferBytes;
    ULONG WorkBufferBytes[kWorkBufferCount];

    // The chip: 1 accepted (other values come from the property handlers), its family (id & 0xF0).
    LONG ChipSupported;
    UCHAR ChipId;
    UCHAR ChipFamily;
    USHORT HighBandwidth;  // the extension unit says the camera streams with high-bandwidth endpoints
    UCHAR IsVideoClass;
    UCHAR DecoderTablesLoaded;          // the standard Huffman tables are in Decoder
    UCHAR DecoderFailed;                // loading them failed: MJPEG frames are not decoded
    UCHAR AutoExposurePriorityAtStart;  // GET_CUR of the camera terminal's priority after capture start

    // The formats the streams were opened with.
    SelectedFormat Capture;
    SelectedFormat Still;
    ULONG RawFrameSize;  // bytes of one raw capture frame, payload headers excluded

    // The bandwidth negotiated at capture start.
    ULONG FrameIntervalUs;  // the interval sent to the camera, in microseconds
    ULONG FrameRate100;     // frames per second x 100 of the committed interval; 0 without bandwidth
    ULONG PacketSizeIndex;  // the alternate setting capture runs on
    ULONG MaxPacketSize;    // of the streaming pipe in that setting, bytes per (micro)frame
    ULONG PacketsPerFrame;
    ULONG MaxVideoFrameSize;       // as the camera answered the probe
    ULONG MaxPayloadTransferSize;  // as the camera answered the probe
    ULONG SelectionFailures;       // alternate-setting selections refused at the last capture start

    // Per capture: reset by capture start. RepeatLastFrame is also set with an exchange by the snapshot
    // writer, so it keeps a 4-byte offset.
    volatile LONG RepeatLastFrame;
    ULONG FrameBytes;  // payload bytes of the frame being collected
    UCHAR EofSeen;
    UCHAR StillTriggerPending;
    UCHAR PipelineFlags;
    // 1 asks the next 24-bit or decoded MJPEG frame to be saved as the snapshot bitmap (set by the
    // custom property; other values below 16 are kept but do nothing).
    UCHAR SnapshotRequest;
    ZoomWindow Zoom;

    // The pipeline's view of the capture size: the picture, and the size in hundreds of pixels rounded
    // up to an even count (the grid the face features work on).
    ULONG PipelineWidth;
    ULONG PipelineHeight;
    ULONG PipelineWidthHundreds;
    ULONG PipelineHeightHundreds;
    ULONG PipelineFrames;    // frames the pipeline finished since capture start
    ULONG PipelineFailures;  // frames it could not produce since capture start
    ULONG ActualRawLength;   // bytes the raw frame being processed really holds
    ULONG LastFrameBytes;    // bytes of the capture frame kept in LastFrameBuffer (0: none yet)

    // The picture effect and the one it replaced (an effect the I420 path cannot draw is put aside).
    LONG CurrentEffect;
    LONG PreviousEffect;

    // Set by the image pipeline while it produces frames of a capture; capture stop clears it.
    volatile LONG CaptureRunning;
    // wIndex of every extension-unit request: kXuIndexUnit3 when unit 3 answered its probe, else
    // kXuIndexUnit4 (also called ExtensionUnitIndex).
    USHORT XuIndex;
    UCHAR MjpegMode;  // the capture stream carries MJPEG
    // Of the streaming pipe in use: 1 unless it is a high-bandwidth endpoint.
    UCHAR TransactionsPerMicroframe;
    UCHAR LastHeaderInfo;  // bmHeaderInfo of the last valid payload header
    UCHAR Reserved1[7];
};

#pragma pack(pop)

static_assert(sizeof(CameraState) % 8 == 0);
static_assert(offsetof(CameraState, ParamFileName) % 8 == 0);
static_assert(offsetof(CameraState, RepeatLastFrame) % 4 == 0);
static_assert(offsetof(CameraState, CaptureRunning) % 4 == 0);
