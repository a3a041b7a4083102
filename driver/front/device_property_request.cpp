// The camera publishes no device property set, so the stream class routes no property here; one that
// arrives anyway is a property this driver does not handle.
#include "driver/front/device_property_request.h"

void DevicePropertyRequest(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                           PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set) {
    UNREFERENCED_PARAMETER(BusDeviceObject);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Set);
    Srb->Status = STATUS_NOT_SUPPORTED;
}
