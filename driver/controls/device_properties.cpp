/*
 * Validates a stream-class device property request, packs it into a PropertyRequest and hands it
 * to the handler whose property set GUID matches. The handler sets Returned and the status, and
 * this code copies both into the SRB. Bytes are reported only on success or for the size query of
 * an empty get buffer.
 */
#include "driver/controls/device_properties.h"

#include <ksmedia.h>

#include "driver/controls/custom_prop_record.h"
#include "driver/controls/property_request.h"

namespace {

struct SetHandler {
    const GUID* Set;
    NTSTATUS (*Handle)(PropertyRequest& Request);
};

// DispatchToSet searches these rows in order; a set that is not listed yields
// STATUS_NOT_SUPPORTED.
constexpr SetHandler kSetHandlers[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, ProcAmpProperty},
    {&PROPSETID_VIDCAP_CAMERACONTROL, CameraControlProperty},
    {&PROPSETID_CUSTOM_PROP, CustomProperty},
    {&PROPSETID_VIDCAP_VIDEOCONTROL, VideoControlProperty},
    {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, VideoCompressionProperty},
};

NTSTATUS DispatchToSet(PropertyRequest& Request) {
    for (const SetHandler& handler : kSetHandlers) {
        if (IsEqualGUID(Request.Property->Set, *handler.Set)) {
            return handler.Handle(Request);
        }
    }
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

NTSTATUS HandleDeviceProperty(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set) {
    PAGED_CODE();
    PSTREAM_PROPERTY_DESCRIPTOR descriptor = Srb->CommandData.PropertyInfo;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PropertyRequest request = {};
    // A request buffer smaller than a KSPROPERTY, or a nonzero output size with no buffer, fails
    // with STATUS_INVALID_PARAMETER before any handler runs.
    if (Context != nullptr && descriptor != nullptr && descriptor->Property != nullptr &&
        descriptor->PropertyInputSize >= sizeof(KSPROPERTY) &&
        (descriptor->PropertyInfo != nullptr || descriptor->PropertyOutputSize == 0)) {
        request.Context = Context;
        request.Property = descriptor->Property;
        request.PropertyBytes = descriptor->PropertyInputSize;
        request.Data = static_cast<PUCHAR>(descriptor->PropertyInfo);
        // A null buffer always gets a size of 0, which ValueBuffer relies on to recognize a size
        // query.
        request.DataBytes = descriptor->PropertyInfo != nullptr ? descriptor->PropertyOutputSize : 0;
        request.Set = Set != FALSE;
        status = DispatchToSet(request);
    }
    // A failed request reports no bytes, except the size an empty buffer needs.
    Srb->ActualBytesTransferred =
        NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? request.Returned : 0;
    Srb->Status = status;
    return status;
}
