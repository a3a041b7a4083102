/*
 * Copies a received raw frame into the application's frame buffer, using the still stream's format
 * for stream 1 and the capture format for any other stream number. An RGB24 format sends the frame
 * through ConvertToRgb24, which converts each YUY2 row to BGR and writes it flipped vertically.
 * Every other format is copied byte for byte, limited to the smaller of the received bytes and the
 * frame length. BytesReturned is set to 0 first, so each early return reports no data.
 */
#include "driver/camera/raw_frame_copy.h"

#include "driver/camera/format_tables.h"
#include "driver/front/camera_context.h"
#include "driver/image/colour_convert.h"

namespace {

// The application's RGB24 picture is bottom-up: camera row y lands in row height - 1 - y.
NTSTATUS ConvertToRgb24(const UCHAR* Raw, ULONG Received, PUCHAR Out, ULONG OutLength,
                        const SelectedFormat& Format, PULONG Returned) {
    const ULONG width = Format.Width;
    const ULONG height = Format.Height;
    // YUY2 has two bytes per pixel and RGB24 has three. For 640 x 480 that gives 614400 raw bytes
    // and 921600 output bytes, and the 64-bit products cannot overflow.
    const ULONGLONG rawBytes = (ULONGLONG)width * height * 2;
    const ULONGLONG outBytes = (ULONGLONG)width * height * 3;
    // A short frame or a small output buffer fails before anything is written, as does a 0 x 0
    // format.
    if (width == 0 || height == 0 || Received < rawBytes || OutLength < outBytes) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG y = 0; y < height; ++y) {
        // Rows are converted one at a time (a height of 1) so each row can land at its mirrored
        // destination. With a height of 480, camera row 0 goes to output row 479.
        image::ConvertYuy2ToBgr(Raw + (ULONGLONG)y * width * 2, Out + (ULONGLONG)(height - 1 - y) * width * 3,
                                (int32_t)width, 1);
    }
    *Returned = (ULONG)outBytes;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CopyRawVideoFrame(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID FrameContext,
                           PVOID FrameBuffer, ULONG FrameLength, PVOID RawBuffer, ULONG RawLength,
                           ULONG PacketCount, PULONG BytesReturned, ULONG ReceivedBytes, ULONG StreamNumber) {
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(FrameContext);
    UNREFERENCED_PARAMETER(PacketCount);
    *BytesReturned = 0;
    if (FrameBuffer == nullptr || RawBuffer == nullptr) {
        return STATUS_SUCCESS;  // the read went away; nothing to produce
    }
    // The reported byte count is clamped to RawLength, so the checks and the copy never read past
    // the raw buffer.
    const ULONG received = ReceivedBytes < RawLength ? ReceivedBytes : RawLength;
    const SelectedFormat& format = StreamNumber == 1 ? Context->Device.Still : Context->Device.Capture;
    if (format.Compression == kFourCcRgb24) {
        return ConvertToRgb24(static_cast<const UCHAR*>(RawBuffer), received,
                              static_cast<PUCHAR>(FrameBuffer), FrameLength, format, BytesReturned);
    }
    // A frame larger than the application's buffer is cut off at FrameLength, not refused.
    const ULONG bytes = received < FrameLength ? received : FrameLength;
    RtlCopyMemory(FrameBuffer, RawBuffer, bytes);
    *BytesReturned = bytes;
    return STATUS_SUCCESS;
}
