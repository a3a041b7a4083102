#include "driver/camera/frame_pipeline.h"

#include "driver/front/driver_wide.h"
#include "driver/camera/format_tables.h"
#include "driver/camera/frame_context.h"
#include "driver/camera/vector_state.h"
#include "driver/camera/working_buffers.h"
#include "driver/controls/snapshot_bitmap.h"
#include "driver/front/camera_context.h"
#include "driver/image/colour_convert.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_decoder.h"
#include "driver/image/jpeg_encoder.h"
#include "driver/image/picture_geometry.h"
#include "driver/image/privacy_picture.h"

namespace {

constexpr LONG kNoZoom = 10;  // ZoomScale is in tenths: 10 is the whole picture
constexpr LONG kPanSteps = 16;
constexpr ULONG kStillStream = 1;

struct Buffer {
    PUCHAR Data;
    SIZE_T Bytes;
};

// The picture settings as they stood when the frame arrived: a property request that lands mid-frame
// takes effect with the next one.
struct Settings {
    LONG Rotation;
    LONG HFlip;
    LONG VFlip;
    LONG Privacy;
    LONG ZoomScale;
    LONG PanLeftRight;
    LONG PanUpDown;
    UCHAR FaceZoomPan;
};

struct Frame {
    CameraContext* Context;
    CameraState* Device;
    bool Capture;  // the capture stream; the still stream neither repeats nor keeps its frames
    ULONG Compression;
    LONG Width;
    LONG Height;
    Buffer Out;  // the application's read buffer
    Buffer Raw;
    ULONG RawBytes;  // of the frame in Raw
    PULONG BytesReturned;
    Settings Set;
    Buffer Scratch;    // ImageScratch
    Buffer LastFrame;  // LastFrameBuffer
    image::GeometryContext Geometry;
};

SIZE_T Smaller(SIZE_T a, SIZE_T b) {
    return a < b ? a : b;
}

SIZE_T PictureBytes(const Frame& F, SIZE_T BytesPerPixel) {
    return (SIZE_T)F.Width * (SIZE_T)F.Height * BytesPerPixel;
}

Buffer WorkBufferOf(CameraState* Camera, WorkBuffer Which) {
    return {Camera->WorkBuffers[Which],
            Camera->WorkBuffers[Which] != nullptr ? Camera->WorkBufferBytes[Which] : 0};
}

Settings ReadSettings(const ControlsState& Controls) {
    return {.Rotation = Controls.Rotation,
            .HFlip = Controls.HFlip,
            .VFlip = Controls.VFlip,
            .Privacy = Controls.PrivacyFlag,
            .ZoomScale = Controls.ZoomScale,
            .PanLeftRight = Controls.PanLeftRight,
            .PanUpDown = Controls.PanUpDown,
            .FaceZoomPan = Controls.EnableFaceZoomPan};
}

// Keeps the delivered frame for a later repeat and as the snapshot's and zoom's working copy.
void KeepLastFrame(Frame& F, SIZE_T Bytes) {
    if (!F.Capture || F.LastFrame.Data == nullptr) {
        return;
    }
    const SIZE_T kept = Smaller(Smaller(Bytes, F.Out.Bytes), F.LastFrame.Bytes);
    RtlCopyMemory(F.LastFrame.Data, F.Out.Data, kept);
    F.Device->LastFrameBytes = (ULONG)kept;
}

// A frame these buffers cannot hold: nothing is delivered rather than anything overrun.
void FailFrame(Frame& F) {
    *F.BytesReturned = 0;
    ++F.Device->PipelineFailures;
}

bool ZoomActive(const Settings& Set) {
    return Set.ZoomScale > kNoZoom && Set.FaceZoomPan == 1;
}

// The window's origin on one axis: centred in the free margin, moved by Pan sixteenths of it. Pan comes
// from the registry unchecked, so the product is formed in 64 bits.
LONG WindowOrigin(LONG Side, LONG Window, LONG Pan) {
    const LONG margin = (Side - Window) / 2;
    const LONGLONG moved = margin + (LONGLONG)margin * Pan / kPanSteps;
    const LONGLONG clamped = moved < -0x40000000LL  ? -0x40000000LL
                             : moved > 0x40000000LL ? 0x40000000LL
                                                    : moved;
    return (LONG)clamped;
}

LONG Even(LONG Value) {
    return (LONG)((ULONG)Value & ~1u);
}

LONG Clamp(LONG Value, LONG Low, LONG High) {
    return Value < Low ? Low : Value > High ? High : Value;
}

// Digital zoom of a Width x Height picture in its own buffer: the window is cut into LastFrameBuffer and
// scaled back over the picture. Tilt is the window's vertical pan as the layout's crop counts rows.
void ZoomPicture(Frame& F, Buffer Picture, LONG Width, LONG Height, LONG Tilt, ULONG Layout) {
    const Settings& set = F.Set;
    if (!ZoomActive(set)) {
        return;
    }
    ZoomWindow& zoom = F.Device->Zoom;
    zoom.Width = Even((LONG)((ULONG)Width * 10 / (ULONG)set.ZoomScale));
    zoom.Height = Even((LONG)((ULONG)Height * 10 / (ULONG)set.ZoomScale));
    zoom.Left = Even(WindowOrigin(Width, zoom.Width, set.PanLeftRight));
    zoom.Top = Even(WindowOrigin(Height, zoom.Height, Tilt));
    zoom.Left = Clamp(zoom.Left, 0, Width - zoom.Width);
    zoom.Top = Clamp(zoom.Top, 0, Height - zoom.Height);
    if (F.LastFrame.Data == nullptr ||
        image::CropPicture(Picture.Data, F.LastFrame.Data, Width, Height, zoom.Width, zoom.Height, zoom.Left,
                           zoom.Top, Layout, F.LastFrame.Bytes) != image::kOk) {
        return;  // a window too small to cut (a huge zoom factor) leaves the picture whole
    }
    image::ScalePictureNearest(F.LastFrame.Data, Picture.Data, zoom.Width, zoom.Height, Width, Height, Layout,
                               Picture.Bytes);
}

// Flips a 24-bit picture in its own buffer by way of a copy in LastFrameBuffer.
void FlipPicture(Frame& F, Buffer Picture, LONG Width, LONG Height) {
    const SIZE_T bytes = (SIZE_T)Width * (SIZE_T)Height * 3;
    if ((F.Set.HFlip == 0 && F.Set.VFlip == 0) || F.LastFrame.Data == nullptr || bytes > F.LastFrame.Bytes ||
        bytes > Picture.Bytes) {
        return;
    }
    RtlCopyMemory(F.LastFrame.Data, Picture.Data, bytes);
    image::Flip24(&F.Geometry, Picture.Data, Width, Height, Picture.Bytes);
}

// The one-shot snapshot of a 24-bit picture of the stream's size. The file can only be written at
// PASSIVE_LEVEL; a request made while the still stream is open is dropped.
void CheckSnapshot(Frame& F, const UCHAR* Picture, SnapshotRows Rows) {
    CameraState& camera = *F.Device;
    if (camera.SnapshotRequest != 1) {
        return;
    }
    if (F.Context->StillStreamOpen != 0) {
        camera.SnapshotRequest = 0;
        return;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    camera.SnapshotRequest = 0;
    WriteSnapshotBitmap(F.Context, Picture, (ULONG)F.Width, (ULONG)F.Height,
                        reinterpret_cast<PCWSTR>(F.Context->Controls.AppBasePath), Rows);
}

void Finish(Frame& F, SIZE_T Delivered) {
    KeepLastFrame(F, Delivered);
    ++F.Device->PipelineFrames;
}

// 24-bit output: the YUY2 frame converted into ImageScratch, zoomed and painted there, then written
// bottom-up into the read buffer with the rotation and flipped in place.
void ProduceBgr(Frame& F) {
    const SIZE_T bytes = PictureBytes(F, 3);
    if (F.Raw.Bytes < PictureBytes(F, 2) || F.Scratch.Bytes < bytes || F.Out.Bytes < bytes ||
        image::ConvertYuy2ToBgr(F.Raw.Data, F.Scratch.Data, F.Width, F.Height) != image::kOk) {
        FailFrame(F);
        return;
    }
    *F.BytesReturned = (ULONG)bytes;
    ZoomPicture(F, F.Scratch, F.Width, F.Height, -F.Set.PanUpDown, image::kLayoutBgr24);
    if (F.Set.Privacy == 1) {
        image::PaintPrivacyBgr(F.Scratch.Data, F.Width, F.Height, F.Scratch.Bytes);
    }
    if (image::TurnIntoBottomUp(&F.Geometry, F.Out.Data, F.Scratch.Data, F.Width, F.Height, F.Out.Bytes) !=
        image::kOk) {
        FailFrame(F);
        return;
    }
    FlipPicture(F, F.Out, F.Width, F.Height);
    CheckSnapshot(F, F.Out.Data, SnapshotRows::BottomUp);
    Finish(F, bytes);
}

// YUY2 output: zoom and privacy act on the raw frame itself, the flips go by way of TransformScratch,
// and the rotation writes the read buffer.
void ProduceYuy2(Frame& F) {
    const SIZE_T bytes = PictureBytes(F, 2);
    if (F.Raw.Bytes < bytes || F.Out.Bytes < bytes || (F.Width & 1) != 0) {
        FailFrame(F);
        return;
    }
    *F.BytesReturned = (ULONG)bytes;
    ZoomPicture(F, F.Raw, F.Width, F.Height, F.Set.PanUpDown, image::kLayoutYuy2);
    if (F.Set.Privacy == 1) {
        image::PaintPrivacyYuy2(F.Raw.Data, F.Width, F.Height, F.Raw.Bytes);
    }
    // Upright, the flip writes the read buffer itself; a turn reads the flipped frame from
    // TransformScratch.
    const bool flip = F.Set.HFlip != 0 || F.Set.VFlip != 0;
    const bool turn = F.Set.Rotation >= 1 && F.Set.Rotation <= 3;
    int status = image::kOk;
    if (flip && !turn) {
        status = image::FlipYuy2(&F.Geometry, F.Raw.Data, F.Out.Data, F.Width, F.Height, F.Out.Bytes);
    } else {
        const UCHAR* source = F.Raw.Data;
        if (flip && image::FlipYuy2(&F.Geometry, F.Raw.Data, F.Geometry.TransformScratch, F.Width, F.Height,
                                    F.Geometry.TransformScratchSize) == image::kOk) {
            source = F.Geometry.TransformScratch;
        }
        status = image::TurnYuy2(&F.Geometry, F.Out.Data, source, F.Width, F.Height, F.Out.Bytes);
    }
    if (status != image::kOk) {
        FailFrame(F);
        return;
    }
    Finish(F, bytes);
}

// The camera's own frame goes out untouched when nothing changes the picture: no zoom factor, and
// either no geometry at all or the half turn that both flips undo.
bool PassesThrough(const Settings& Set) {
    if (Set.ZoomScale > kNoZoom) {
        return false;
    }
    const bool upright = Set.Rotation == 0 && Set.HFlip == 0 && Set.VFlip == 0;
    const bool undone = Set.Rotation == 2 && Set.HFlip != 0 && Set.VFlip != 0;
    return upright || undone;
}

// An MJPEG frame that cannot be decoded: the capture stream shows what ImageScratch holds, the still
// stream a zeroed frame; nothing is kept.
void DeliverUndecodable(Frame& F) {
    *F.BytesReturned = (ULONG)F.Out.Bytes;
    const SIZE_T shown = F.Capture ? Smaller(F.Out.Bytes, F.Scratch.Bytes) : 0;
    if (shown != 0) {
        RtlCopyMemory(F.Out.Data, F.Scratch.Data, shown);
    }
    RtlZeroMemory(F.Out.Data + shown, F.Out.Bytes - shown);
    ++F.Device->PipelineFailures;
}

// Decodes the MJPEG frame into ImageScratch as a packed picture; false when there is no picture.
bool DecodeIntoScratch(Frame& F, LONG* Width, LONG* Height) {
    image::JpegDecoderState* decoder = F.Device->Decoder;
    if (decoder == nullptr || F.Scratch.Data == nullptr || F.RawBytes == 0 || F.RawBytes > 0x7FFFFFFF) {
        return false;
    }
    int32_t width = 0;
    int32_t height = 0;
    if (image::DecodeMjpegFrame((int32_t)F.RawBytes, F.Raw.Data, F.Scratch.Data, (uint32_t)F.Scratch.Bytes,
                                &width, &height, (int32_t)ProcessorKind, decoder) != 0 ||
        width <= 0 || height <= 0) {
        return false;
    }
    // The decoder pads rows to 4 bytes; the geometry works on packed rows, so close the gaps.
    const SIZE_T row = (SIZE_T)width * 3;
    const SIZE_T stride = (SIZE_T)decoder->outStride;
    for (SIZE_T y = 1; stride != row && y < (SIZE_T)height; ++y) {
        RtlMoveMemory(F.Scratch.Data + y * row, F.Scratch.Data + y * stride, row);
    }
    *Width = width;
    *Height = height;
    return true;
}

// Encodes ImageScratch into the read buffer; `halfTurned` reads it point-reflected, which is the half
// turn without the pass over the picture that turning it in place takes.
void Reencode(Frame& F, bool halfTurned) {
    const SIZE_T limit = Smaller(PictureBytes(F, 2), F.Out.Bytes);
    uint32_t length = 0;
    // The encoder reads the stream's W x H picture from ImageScratch, whatever size the camera sent.
    const bool fits = PictureBytes(F, 3) <= F.Scratch.Bytes && limit <= 0x7FFFFFFF;
    const LONGLONG stride = (LONGLONG)F.Width * 3;
    const UCHAR* top = halfTurned ? F.Scratch.Data + (SIZE_T)stride * (SIZE_T)(F.Height - 1) : F.Scratch.Data;
    if (!fits || image::EncodeJpegRows(top, halfTurned ? -stride : stride, F.Width, F.Height, F.Out.Data,
                                       (int32_t)limit, &length, halfTurned) != image::kOk) {
        *F.BytesReturned = 1;
        ++F.Device->PipelineFailures;
        return;
    }
    *F.BytesReturned = length;
    Finish(F, length);
}

void ProduceMjpeg(Frame& F) {
    const bool passThrough = PassesThrough(F.Set);
    if (passThrough && F.Set.Privacy != 1) {
        // The frame is copied as it came, never past the read buffer or the bytes the camera sent.
        const SIZE_T copied = Smaller(Smaller(F.RawBytes, F.Raw.Bytes), F.Out.Bytes);
        RtlCopyMemory(F.Out.Data, F.Raw.Data, copied);
        *F.BytesReturned = (ULONG)copied;
        Finish(F, copied);
        return;
    }
    LONG width = 0;
    LONG height = 0;
    if (!DecodeIntoScratch(F, &width, &height)) {
        if (TraceSwitch == 1) {
            const image::JpegDecoderState* decoder = F.Device->Decoder;
            DbgPrint("Tovacam: MJPEG frame of %lu bytes not decoded (%d)\n", F.RawBytes,
                     decoder != nullptr ? decoder->lastError : (int)image::kErrNoState);
        }
        DeliverUndecodable(F);
        return;
    }
    if (!passThrough) {
        ZoomPicture(F, F.Scratch, width, height, -F.Set.PanUpDown, image::kLayoutBgr24);
    }
    if (F.Set.Privacy == 1) {
        image::PaintPrivacyBgr(F.Scratch.Data, width, height, F.Scratch.Bytes);
    }
    // A plain half turn of a frame of the stream's size is left to the encoder, unless a snapshot
    // wants the turned picture.
    const bool encoderTurns = !passThrough && F.Set.Rotation == 2 && F.Set.HFlip == 0 && F.Set.VFlip == 0 &&
                              width == F.Width && height == F.Height && F.Device->SnapshotRequest != 1;
    if (!passThrough && !encoderTurns) {
        image::TurnInPlace(&F.Geometry, F.Scratch.Data, width, height, F.Scratch.Bytes);
        FlipPicture(F, F.Scratch, width, height);
        if (PictureBytes(F, 3) <= F.Scratch.Bytes) {
            CheckSnapshot(F, F.Scratch.Data, SnapshotRows::TopDown);
        }
    }
    Reencode(F, encoderTurns);
}

Frame PrepareFrame(CameraContext* Context, PVOID FrameContext, PVOID FrameBuffer, ULONG FrameLength,
                   PVOID RawBuffer, ULONG RawLength, PULONG BytesReturned) {
    CameraState& camera = Context->Device;
    FrameContextWords words = ReadFrameContext(FrameContext);
    const bool still = words.StreamNumber == kStillStream;
    if (still) {
        words.StillFrame = 0;
        WriteFrameContext(FrameContext, words);
    }
    const SelectedFormat& format = still ? camera.Still : camera.Capture;
    Frame f = {};
    f.Context = Context;
    f.Device = &camera;
    f.Capture = !still;
    f.Compression = format.Compression;
    f.Width = (LONG)format.Width;
    f.Height = (LONG)format.Height;
    f.Out = {static_cast<PUCHAR>(FrameBuffer), FrameLength};
    f.Raw = {static_cast<PUCHAR>(RawBuffer), RawLength};
    f.RawBytes = camera.ActualRawLength;
    f.BytesReturned = BytesReturned;
    f.Set = ReadSettings(Context->Controls);
    f.Scratch = WorkBufferOf(&camera, kImageScratch);
    f.LastFrame = WorkBufferOf(&camera, kLastFrameBuffer);
    const Buffer transform = WorkBufferOf(&camera, kTransformScratch);
    f.Geometry = {.Rotation = (uint32_t)f.Set.Rotation,
                  .HFlip = (uint32_t)f.Set.HFlip,
                  .VFlip = (uint32_t)f.Set.VFlip,
                  .LastFrameBuffer = f.LastFrame.Data,
                  .LastFrameBufferSize = (uint32_t)f.LastFrame.Bytes,
                  .TransformScratch = transform.Data,
                  .TransformScratchSize = (uint32_t)transform.Bytes};
    return f;
}

// A still-marked frame on the capture stream shows the frame before it again (the camera paused for
// the still), and so does the frame after a snapshot was saved.
bool RepeatLastFrame(Frame& F) {
    CameraState& camera = *F.Device;
    if (!F.Capture || camera.RepeatLastFrame != 1) {
        return false;
    }
    camera.RepeatLastFrame = 0;
    if (F.LastFrame.Data == nullptr) {
        return true;
    }
    // The kept frame's own length is reported: the class layer's preset is the raw frame's length,
    // which is not the delivered size of a 24-bit or re-encoded frame.
    const SIZE_T kept = camera.LastFrameBytes;
    const SIZE_T copied = Smaller(kept != 0 ? kept : F.Out.Bytes, Smaller(F.Out.Bytes, F.LastFrame.Bytes));
    RtlCopyMemory(F.Out.Data, F.LastFrame.Data, copied);
    if (kept != 0) {
        *F.BytesReturned = (ULONG)copied;
    }
    return true;
}

}  // namespace

NTSTATUS ProcessRawVideoFrame(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID FrameContext,
                              PVOID FrameBuffer, ULONG FrameLength, PVOID RawBuffer, ULONG RawLength,
                              ULONG PacketCount, PULONG BytesReturned, ULONG ReceivedBytes,
                              ULONG StreamNumber) {
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(PacketCount);
    UNREFERENCED_PARAMETER(StreamNumber);  // the frame context says which stream the frame is for
    Context->Device.ActualRawLength = ReceivedBytes;
    if (FrameContext == nullptr || FrameBuffer == nullptr || RawBuffer == nullptr ||
        BytesReturned == nullptr) {
        return STATUS_SUCCESS;  // a cancelled read: there is no frame to produce
    }
    Frame frame =
        PrepareFrame(Context, FrameContext, FrameBuffer, FrameLength, RawBuffer, RawLength, BytesReturned);
    if (RepeatLastFrame(frame)) {
        return STATUS_SUCCESS;
    }
    if (frame.Capture) {
        InterlockedExchange(&frame.Device->CaptureRunning, 1);
    }
    const VectorStateScope vectorState;
    switch (frame.Compression) {
        case kFourCcRgb24:
            ProduceBgr(frame);
            break;
        case kFourCcYuy2:
            ProduceYuy2(frame);
            break;
        case kFourCcMjpg:
            ProduceMjpeg(frame);
            break;
        default:
            // A format the pipeline does not produce: the read buffer goes out as it is.
            KeepLastFrame(frame, frame.Out.Bytes);
            break;
    }
    return STATUS_SUCCESS;
}
