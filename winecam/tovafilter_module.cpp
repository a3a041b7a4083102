// tovafilter.dll: serves the camera's capture filter on Wine and registers the camera in the video input
// category under its friendly name.
#include <windows.h>
#include <ole2.h>

#include "pages/com_object.h"
#include "pages/registrar.h"
#include "winecam/camera_filter.h"
#include "winecam/winecam_ids.h"

namespace {

// Module handle that Scripts reads to build the in-process server path written at registration.
HINSTANCE g_instance = nullptr;
com::ClassFactory<CameraFilter> g_filterFactory;
// The capture filter's CLSID is the only class this module serves, through g_filterFactory.
const com::ClassEntry kClasses[] = {{&CLSID_TovaCaptureFilter, &g_filterFactory}};

std::vector<registrar::Script> Scripts() {
    registrar::Script device = registrar::VideoInputDeviceScript(kCameraDeviceInstance, kCameraFriendlyName,
                                                                 CLSID_TovaCaptureFilter);
    // Reuses the key of the device script's first value, so it relies on VideoInputDeviceScript
    // producing at least one value.
    registrar::Value camera{device.values.front().key, L"Camera", L"", true, 1};
    device.values.push_back(camera);
    return {registrar::InprocClassScript(CLSID_TovaCaptureFilter, L"Tovacam Capture Filter",
                                         registrar::ModulePath(g_instance)),
            device};
}

}  // namespace

COM_SERVER_ENTRY_POINTS(kClasses, g_instance)

STDAPI DllRegisterServer() {
    // Both entry points rebuild the same scripts, so unregistering targets exactly what
    // registering wrote.
    return registrar::RegisterAll(Scripts());
}

STDAPI DllUnregisterServer() {
    return registrar::UnregisterAll(Scripts());
}
