// The camera side of the device lifetime: configuration (tables, descriptors, working memory, the
// chip), initialization (settings and interface selections), bandwidth for each stream, capture start
// and stop, power transitions, and the final release of everything.
#include "driver/camera/camera_callbacks.h"

#include "driver/camera/frame_pipeline.h"

#include "driver/camera/capture.h"
#include "driver/camera/chip.h"
#include "driver/camera/descriptors.h"
#include "driver/camera/packet_processing.h"
#include "driver/camera/property_set_table.h"
#include "driver/camera/stream_table.h"
#include "driver/camera/working_buffers.h"
#include "driver/classlayer/alternate_setting.h"
#include "driver/classlayer/descriptor_reader.h"
#include "driver/controls/settings.h"
#include "driver/front/camera_context.h"

#include <ksmedia.h>

static_assert(offsetof(CameraContext, Device) % 8 == 0);
static_assert(kStreamFormatSlots == kStreamRangeCapacity);

namespace {

inline constexpr UCHAR kControlInterfaceNumber = 0;
inline constexpr ULONG kMaximumTransferSize = 0x40000;
inline constexpr ULONG kMaximumPipes = 32;        // endpoints an interface can have
inline constexpr ULONG kFourCcI420 = 0x30323449;  // 'I420'
// Effects the I420 path cannot draw: number 5 and those above 15.
inline constexpr LONG kEffectNotForI420 = 5;
inline constexpr LONG kLastEffectForI420 = 15;
// A format that names no interval (the front fills one in, so this is a last resort).
inline constexpr ULONG kNoIntervalFrameIntervalUs = 333333;

// One word per pipe: low byte the streams it carries, high byte its role. Pipe 0 is the one input
// pipe, shared by the capture and the still stream (association 3, role 2); no other pipe is used.
inline constexpr USHORT kPipeConfiguration[] = {0x0203, 0, 0, 0, 0, 0};

PUSBD_INTERFACE_INFORMATION CopyInterface(PUSBD_INTERFACE_INFORMATION Interface, ULONG Tag) {
    PoolBlock block(Interface->Length, Tag);
    if (!block) {
        return nullptr;
    }
    RtlCopyMemory(block.As<void>(), Interface, Interface->Length);
    return static_cast<PUSBD_INTERFACE_INFORMATION>(block.Release());
}

// The interface copies: one for the streaming interface and, with more than one interface, one for
// the control interface. Their pipes may carry transfers of up to kMaximumTransferSize bytes.
NTSTATUS CopyInterfaces(CameraContext* Context, PUSBD_INTERFACE_INFORMATION Interface,
                        PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
    CameraState& camera = Context->Device;
    Interface->Pipes[0].MaximumTransferSize = kMaximumTransferSize;
    camera.VideoInterface = CopyInterface(Interface, kTagVideoInterface);
    if (camera.VideoInterface == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    camera.VideoInterfaceBytes = Interface->Length;
    if (Configuration->bNumInterfaces > 1) {
        camera.ControlInterface = CopyInterface(Interface, kTagControlInterface);
        if (camera.ControlInterface == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        camera.ControlInterfaceBytes = Interface->Length;
    }
    return STATUS_SUCCESS;
}

// Systems older than WDM 1.32 get no descriptor walk: the controls are asked for one by one and only
// interface 1 is read, for formats when it is a streaming interface. Its alternate settings are
// recorded too, or capture would find no bandwidth to run on.
NTSTATUS ParseOnOlderSystem(CameraContext* Context, PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
    PAGED_CODE();
    PUSB_INTERFACE_DESCRIPTOR streaming =
        USBD_ParseConfigurationDescriptorEx(Configuration, Configuration, 1, -1, -1, -1, -1);
    if (streaming == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A camera without a white-balance temperature range is still a camera; only a lack of pool is not.
    const NTSTATUS probed = ProbeControlsByRequest(Context);
    if (probed == STATUS_INSUFFICIENT_RESOURCES) {
        return probed;
    }
    if (streaming->bInterfaceSubClass != kSubclassVideoStreaming) {
        return STATUS_SUCCESS;
    }
    RecordStreamingBandwidth(Context, Configuration, streaming->bInterfaceNumber);
    return ParseStreamingFormats(Configuration, streaming, &Context->Descriptors.Formats,
                                 Context->StreamTable, Context);
}

NTSTATUS BuildTables(CameraContext* Context, PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
    PAGED_CODE();
    NTSTATUS status = CreateStreamTable(Context);
    if (NT_SUCCESS(status)) {
        status = CreateDevicePropertySets(Context);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (IoIsWdmVersionAvailable(1, 0x20)) {
        return ParseVideoDescriptors(Configuration, Context);
    }
    return ParseOnOlderSystem(Context, Configuration);
}

// Everything Configure, Initialize and the stream allocations set up; safe on a partly set-up context.
void ReleaseCamera(CameraContext* Context) {
    CameraState& camera = Context->Device;
    FreeWorkBuffers(&camera);
    FreeConfigurationBuffers(&camera);
    FreeDescriptorTables(Context);
    FreeDevicePropertySets(Context);
    FreeStreamTable(Context);
    FreePoolAndClear(camera.InterruptBuffer, kTagInterruptBuffer);
    FreePoolAndClear(camera.VideoInterface, kTagVideoInterface);
    FreePoolAndClear(camera.ControlInterface, kTagControlInterface);
    camera.InterruptBufferBytes = 0;
    camera.VideoInterfaceBytes = 0;
    camera.ControlInterfaceBytes = 0;
}

NTSTATUS ConfigureCamera(CameraContext* Context, PUSBD_INTERFACE_INFORMATION Interface,
                         PUSB_CONFIGURATION_DESCRIPTOR Configuration) {
    PAGED_CODE();
    NTSTATUS status = CopyInterfaces(Context, Interface, Configuration);
    if (NT_SUCCESS(status)) {
        status = BuildTables(Context, Configuration);
    }
    if (NT_SUCCESS(status)) {
        status = AllocateConfigurationBuffers(&Context->Device);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!Context->Descriptors.StreamingInterfaceFound) {
        return STATUS_UNSUCCESSFUL;
    }
    return IdentifyChip(Context);
}

// Selects the control interface's setting 0 and sets up the buffer for one packet of its first pipe.
NTSTATUS PrepareControlInterface(CameraContext* Context) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    PUSBD_INTERFACE_INFORMATION control = camera.ControlInterface;
    control->InterfaceNumber = kControlInterfaceNumber;
    control->AlternateSetting = 0;
    if (!NT_SUCCESS(SelectAlternateSetting(Context, control)) || control->NumberOfPipes == 0 ||
        camera.InterruptBuffer != nullptr) {
        return STATUS_SUCCESS;
    }
    const ULONG bytes = control->Pipes[0].MaximumPacketSize;
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    PoolBlock buffer(bytes, kTagInterruptBuffer);
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    camera.InterruptBuffer = buffer.Release();
    camera.InterruptBufferBytes = bytes;
    return STATUS_SUCCESS;
}

struct FormatSize {
    ULONG Width;
    ULONG Height;
    ULONGLONG Pixels;
};

// The bitmap size of a stream's format; a negative height (a top-down picture) has the same size.
FormatSize SizeOf(const KS_BITMAPINFOHEADER& Bitmap) {
    const ULONG width = Bitmap.biWidth < 0 ? 0 : (ULONG)Bitmap.biWidth;
    const ULONG height = Bitmap.biHeight < 0 ? 0u - (ULONG)Bitmap.biHeight : (ULONG)Bitmap.biHeight;
    return {.Width = width, .Height = height, .Pixels = (ULONGLONG)width * height};
}

void SelectFormat(SelectedFormat* Selected, const KS_BITMAPINFOHEADER& Bitmap, const FormatSize& Size) {
    Selected->Compression = Bitmap.biCompression;
    Selected->Width = Size.Width;
    Selected->Height = Size.Height;
    Selected->PixelCount = (ULONG)Size.Pixels;
}

// The frame sizes here come from descriptor ranges; one that would not fit a raw frame buffer is refused.
bool RawFrameFits(const FormatSize& Size) {
    return Size.Pixels * 2 + kRawFrameSlack <= 0xFFFFFFFFull;
}

NTSTATUS AllocateCapture(CameraContext* Context, PULONG RawFrameLength,
                         const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    const KS_BITMAPINFOHEADER& bitmap = Format->VideoInfoHeader.bmiHeader;
    const FormatSize size = SizeOf(bitmap);
    if (!RawFrameFits(size)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LoadSettings(Context);
    MarkFramesUnverified(Context);
    LoadWhiteBalanceSettings(Context);
    const NTSTATUS rate = LoadFrameRateSetting(Context);
    *RawFrameLength = 0;
    if (NT_SUCCESS(rate)) {
        SelectFormat(&camera.Capture, bitmap, size);
        if (CarriesTwoBytesPerPixel(Context->Controls.CaptureMode)) {
            camera.RawFrameSize = (ULONG)(size.Pixels * 2);
        }
    }
    const LONGLONG interval = Format->VideoInfoHeader.AvgTimePerFrame;
    camera.FrameIntervalUs = interval != 0 ? (ULONG)(interval / 10) : kNoIntervalFrameIntervalUs;
    if (bitmap.biCompression == kFourCcI420 &&
        (camera.CurrentEffect > kLastEffectForI420 || camera.CurrentEffect == kEffectNotForI420)) {
        camera.PreviousEffect = camera.CurrentEffect;
        camera.CurrentEffect = 0;
    }
    *RawFrameLength = camera.RawFrameSize + kRawFrameSlack;
    return AllocateWorkBuffers(&camera);
}

NTSTATUS AllocateStill(CameraContext* Context, PULONG RawFrameLength,
                       const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    PAGED_CODE();
    const KS_BITMAPINFOHEADER& bitmap = Format->VideoInfoHeader.bmiHeader;
    const FormatSize size = SizeOf(bitmap);
    if (!RawFrameFits(size)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SelectFormat(&Context->Device.Still, bitmap, size);
    if (CarriesTwoBytesPerPixel(Context->Controls.CaptureMode)) {
        *RawFrameLength = (ULONG)(size.Pixels * 2) + kRawFrameSlack;
    }
    return AllocateWorkBuffers(&Context->Device);
}

}  // namespace

const CameraCallbackTable CameraCallbacks = {
    .Signature = 0,
    .Initialize = CameraInitialize,
    .Uninitialize = CameraUninitialize,
    .ProcessUsbPacket = ProcessUsbPacket,
    .NewVideoFrame = NewVideoFrame,
    .ProcessRawVideoFrame = ProcessRawVideoFrame,
    .StartCapture = CameraStartCapture,
    .StopCapture = CameraStopCapture,
    .Configure = CameraConfigure,
    .SaveState = CameraSaveState,
    .RestoreState = CameraRestoreState,
    .AllocateBandwidth = CameraAllocateBandwidth,
    .FreeBandwidth = CameraFreeBandwidth,
};

NTSTATUS CameraInitialize(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    // Vendor requests to the device unless a class-interface access says otherwise for its duration.
    Context->ControlRequestKind = kControlKindVendorDevice;
    SetDefaultSettings(Context);
    LoadProductSettings(Context);
    // The property sets answer from the stored settings from the start, not only once capture ran.
    LoadSettings(Context);
    ReadHighBandwidthFlag(Context);
    if (Context->Device.ControlInterface != nullptr) {
        const NTSTATUS status = PrepareControlInterface(Context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    const NTSTATUS status = SelectStreamingSetting(Context, 0);
    if (TraceSwitch == 1) {
        DbgPrint("Tovacam: camera initialized, chip %02X, status %08X\n", Context->Device.ChipId,
                 (ULONG)status);
    }
    return status;
}

void WatchStillButton(CameraContext* Context) {
    CameraState& camera = Context->Device;
    SERVICE_WAIT_FOR_INTERRUPT_DATA wait = Context->ServiceInterface.WaitForInterruptData;
    if (Context->ServiceInterface.Header.Version == 0 || wait == nullptr ||
        camera.InterruptBuffer == nullptr) {
        return;
    }
    // The class layer signals the still-button event itself; a failure leaves the button unheard.
    wait(Context, 0, camera.InterruptBuffer, camera.InterruptBufferBytes, nullptr, nullptr, TRUE);
}

NTSTATUS CameraUninitialize(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    ReleaseCamera(Context);
    if (TraceSwitch == 1) {
        DbgPrint("Tovacam: camera released\n");
    }
    return STATUS_SUCCESS;
}

NTSTATUS CameraConfigure(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                         PUSBD_INTERFACE_INFORMATION Interface,
                         PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, ULONG PipeCount,
                         PUSHORT PipeConfig, PUSB_DEVICE_DESCRIPTOR DeviceDescriptor) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(DeviceDescriptor);
    Context->StreamTableCount = kCameraStreamCount;
    Context->Device.TransactionsPerMicroframe = 1;  // until a capture runs on a high-bandwidth endpoint
    Context->Device.IsVideoClass = FirstInterfaceIsVideo(ConfigurationDescriptor) ? 1 : 0;
    if (Interface == nullptr || Interface->NumberOfPipes == 0 || ConfigurationDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The record is copied by its Length: it must hold the pipes it says it has.
    if (Interface->NumberOfPipes > kMaximumPipes ||
        Interface->Length < GET_USBD_INTERFACE_SIZE(Interface->NumberOfPipes)) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = ConfigureCamera(Context, Interface, ConfigurationDescriptor);
    if (!NT_SUCCESS(status)) {
        ReleaseCamera(Context);
        return status;
    }
    constexpr ULONG kTableWords = sizeof(kPipeConfiguration) / sizeof(kPipeConfiguration[0]);
    for (ULONG i = 0; i < PipeCount; ++i) {
        PipeConfig[i] = i < kTableWords ? kPipeConfiguration[i] : 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CameraAllocateBandwidth(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                 PULONG RawFrameLength, PVOID Format, ULONG StreamNumber) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    const auto* format = static_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(Format);
    switch (StreamNumber) {
        case 0:
            return AllocateCapture(Context, RawFrameLength, format);
        case 1:
            return AllocateStill(Context, RawFrameLength, format);
        default:
            *RawFrameLength = kOtherStreamRawFrameLength;
            return STATUS_SUCCESS;
    }
}

NTSTATUS CameraFreeBandwidth(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, ULONG StreamNumber) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    if (StreamNumber == 0) {
        FreeWorkBuffers(&Context->Device);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CameraStartCapture(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, ULONG StreamNumber) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    switch (StreamNumber) {
        case 0:
            return StartVideoCapture(Context);
        case 1:
            return StartStillCapture(Context);
        default:
            return STATUS_SUCCESS;
    }
}

NTSTATUS CameraStopCapture(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, ULONG StreamNumber) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    if (StreamNumber != 0) {
        return STATUS_SUCCESS;
    }
    return StopVideoCapture(Context);
}

NTSTATUS CameraSaveState(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(Context);
    return STATUS_SUCCESS;  // this camera keeps nothing across D3
}

NTSTATUS CameraRestoreState(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID Argument1,
                            PVOID Argument2) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    LoadSettings(Context);
    MarkFramesUnverified(Context);
    if (NT_SUCCESS(LoadFrameRateSetting(Context))) {
        LoadWhiteBalanceSettings(Context);
    }
    return STATUS_SUCCESS;
}
