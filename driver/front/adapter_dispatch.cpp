#include "driver/front/adapter_dispatch.h"

#include "driver/camera/camera_callbacks.h"
#include "driver/classlayer/adapter.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/video_format.h"
#include "driver/front/camera_context.h"
#include "driver/front/device_property_request.h"
#include "driver/front/service_query.h"
#include "driver/front/stream_formats.h"

namespace {

void CompleteDeviceRequest(PHW_STREAM_REQUEST_BLOCK Srb, NTSTATUS Status) {
    Srb->Status = Status;
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
}

// The camera's own stream records go first; the class layer then completes the answer. The answer has
// room for the adapter's streams, however many records the camera has.
void DescribeCameraStreams(PHW_STREAM_REQUEST_BLOCK Srb, CameraContext* Context) {
    PHW_STREAM_DESCRIPTOR descriptor = Srb->CommandData.StreamBuffer;
    descriptor->StreamHeader.NumberOfStreams = Context->StreamTableCount;
    const ULONG room = AdapterStreamCount(Srb->HwDeviceExtension);
    if (Context->StreamTable != nullptr) {
        const ULONG count = Context->StreamTableCount < room ? Context->StreamTableCount : room;
        RtlCopyMemory(&descriptor->StreamInfo, Context->StreamTable, count * sizeof(HW_STREAM_INFORMATION));
    }
    if (Context->DevicePropertySets != nullptr) {
        descriptor->StreamHeader.NumDevPropArrayEntries = kDevicePropertySetCount;
        descriptor->StreamHeader.DevicePropertiesArray = Context->DevicePropertySets;
    }
}

void OpenCameraStream(PHW_STREAM_REQUEST_BLOCK Srb, CameraContext* Context,
                      const CameraCallbackTable* Callbacks) {
    PAGED_CODE();
    PKSDATAFORMAT format = Srb->CommandData.OpenFormat;
    const ULONG number = Srb->StreamObject->StreamNumber;
    ApplyDefaultFrameInterval(format);
    OfferCameraStreamRoutines(Srb->StreamObject, StreamDataFilter, StreamControlFilter);
    if (!FormatMatches(format, number, Context)) {
        CompleteDeviceRequest(Srb, STATUS_INVALID_PARAMETER);
        return;
    }
    // The class layer completes the SRB, and the requester may go on at once (open the still stream,
    // close this one); so what the camera layer records is recorded before, and undone on failure.
    const KS_BITMAPINFOHEADER& bitmap =
        reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(format)->VideoInfoHeader.bmiHeader;
    if (number == 0) {
        Context->CaptureStreamOpened = 1;
        Context->CaptureWidth = (ULONG)bitmap.biWidth;
        Context->CaptureHeight = (ULONG)bitmap.biHeight;
    }
    const ULONG stillWasOpen = Context->StillStreamOpen;
    if (number == 1) {
        Context->StillStreamOpen = 1;
    }
    const NTSTATUS status = AdapterRequest(Srb, Callbacks);
    if (number == 1 && !NT_SUCCESS(status)) {
        Context->StillStreamOpen = stillWasOpen;
    }
}

void InitializeCameraLayer(PHW_STREAM_REQUEST_BLOCK Srb, CameraContext* Context,
                           const CameraCallbackTable* Callbacks) {
    PPORT_CONFIGURATION_INFORMATION config = Srb->CommandData.ConfigInfo;
    Context->ClassDeviceObject = config->ClassDeviceObject;
    Context->LowerDeviceObject = config->RealPhysicalDeviceObject != nullptr
                                     ? config->RealPhysicalDeviceObject
                                     : config->PhysicalDeviceObject;
    InstallCameraLayer(Srb->HwDeviceExtension, Callbacks, kFeatureStillButtonEvents);
    Context->DeviceRemoved = 0;
}

}  // namespace

VOID ReceiveAdapterPacket(PHW_STREAM_REQUEST_BLOCK Srb) {
    PAGED_CODE();
    const CameraCallbackTable* callbacks = InstalledCameraCallbacks;
    CameraContext* context = AdapterCameraContext(Srb->HwDeviceExtension);
    switch (Srb->Command) {
        case SRB_GET_STREAM_INFO:
            DescribeCameraStreams(Srb, context);
            AdapterRequest(Srb, callbacks);
            break;
        case SRB_OPEN_STREAM:
            OpenCameraStream(Srb, context, callbacks);
            break;
        case SRB_CLOSE_STREAM:
            // A close always succeeds; the flag goes first so a new open cannot race with it.
            if (Srb->StreamObject->StreamNumber == 1) {
                context->StillStreamOpen = 0;
            }
            AdapterRequest(Srb, callbacks);
            break;
        case SRB_GET_DEVICE_PROPERTY:
        case SRB_SET_DEVICE_PROPERTY:
            DevicePropertyRequest(AdapterBusDeviceObject(Srb->HwDeviceExtension), context, Srb,
                                  Srb->Command == SRB_SET_DEVICE_PROPERTY);
            StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
            break;
        case SRB_INITIALIZE_DEVICE:
            InitializeCameraLayer(Srb, context, callbacks);
            AdapterRequest(Srb, callbacks);
            break;
        case SRB_GET_DATA_INTERSECTION:
            CompleteDeviceRequest(Srb, DataIntersection(Srb, context));
            break;
        case SRB_INITIALIZATION_COMPLETE: {
            const NTSTATUS status = QueryServiceInterface(context);
            WatchStillButton(context);
            CompleteDeviceRequest(Srb, status);
            break;
        }
        case SRB_SURPRISE_REMOVAL:
            // Marked before the class layer completes the request, so whoever hears of its completion
            // finds the camera layer knowing it too.
            context->DeviceRemoved = 1;
            AdapterRequest(Srb, callbacks);
            break;
        default:
            AdapterRequest(Srb, callbacks);
            break;
    }
}
