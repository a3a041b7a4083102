/*
 * Passes device property requests on to the controls' handler. The bus device object is taken but
 * unused.
 */
#include "driver/front/device_property_request.h"

#include "driver/controls/device_properties.h"

void DevicePropertyRequest(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                           PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set) {
    UNREFERENCED_PARAMETER(BusDeviceObject);
    HandleDeviceProperty(Context, Srb, Set);
}
