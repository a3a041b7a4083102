#include "driver/camera/packet_processing.h"

#include "driver/camera/format_tables.h"
#include "driver/front/camera_context.h"

namespace {

constexpr UCHAR kPayloadHeaderLength = 12;
// EOH, ERR, RES, SCR and PTS must read 1, 0, 0, 1, 1: the only header form this camera sends.
constexpr UCHAR kHeaderCheckedBits = kHeaderEoh | kHeaderErr | kHeaderRes | kHeaderScr | kHeaderPts;
constexpr UCHAR kHeaderRequiredBits = kHeaderEoh | kHeaderScr | kHeaderPts;

constexpr ULONG kDropFrame = 0x2;
constexpr ULONG kStillFrame = 0x8;

}  // namespace

ULONG ProcessUsbPacket(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID FrameContextArea,
                       PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket, PVOID SyncBuffer,
                       PUSBD_ISO_PACKET_DESCRIPTOR DataPacket, PVOID DataBuffer, PBOOLEAN NewFrame,
                       PULONG PacketFlags, PULONG PacketResult) {
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(SyncPacket);
    UNREFERENCED_PARAMETER(SyncBuffer);
    UNREFERENCED_PARAMETER(PacketResult);
    CameraState& camera = Context->Device;
    auto* frame = static_cast<FrameContext*>(FrameContextArea);
    // A bus error in the middle of a frame damages it; before a pending boundary it costs nothing. A
    // packet the controller did not reach carries nothing, but breaks nothing either.
    if (USBD_ERROR(DataPacket->Status) && DataPacket->Status != USBD_STATUS_ISO_NOT_ACCESSED_BY_HW &&
        frame != nullptr && !camera.EofSeen) {
        *PacketFlags = kDropFrame;
    }
    const ULONG length = DataPacket->Length;
    if (length < kPayloadHeaderLength || DataBuffer == nullptr) {
        return 0;
    }
    const auto* header = static_cast<const UCHAR*>(DataBuffer);
    const UCHAR info = header[1];
    if (header[0] != kPayloadHeaderLength || (info & kHeaderCheckedBits) != kHeaderRequiredBits) {
        // Right after an EOF the damaged packet opens the next frame: the finished frame is kept and
        // the new one is dropped, where dropping the frame in progress would lose a good frame and
        // deliver the next one without its first packet.
        if (camera.EofSeen) {
            *NewFrame = TRUE;
            camera.FrameBytes = 0;
            camera.EofSeen = 0;
        }
        *PacketFlags = kDropFrame;
        return 0;
    }
    if ((info & kHeaderSti) != 0) {
        *PacketFlags |= kStillFrame;
        if (frame != nullptr) {
            frame->StillFrame = 1;
        }
        InterlockedExchange(&camera.RepeatLastFrame, 1);
    }
    if (Context->Descriptors.StillCaptureMethod == 1 && camera.StillTriggerPending) {
        *PacketFlags |= kStillFrame;
        camera.StillTriggerPending = 0;
    }
    // The boundary comes with the first packet that carries payload after an EOF: that packet begins
    // the new frame, and a header-only packet never ends one.
    if (camera.EofSeen && length > kPayloadHeaderLength) {
        *NewFrame = TRUE;
        camera.FrameBytes = 0;
        camera.EofSeen = 0;
    }
    if ((info & kHeaderEof) != 0) {
        camera.EofSeen = 1;
    }
    camera.LastHeaderInfo = info;
    return length;
}

VOID NewVideoFrame(CameraContext* Context, PVOID FrameContextArea, ULONG StreamNumber, PULONG FrameLength) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(FrameLength);
    auto* frame = static_cast<FrameContext*>(FrameContextArea);
    if (frame != nullptr) {
        frame->StreamNumber = StreamNumber;
        frame->StillFrame = 0;
    }
}
