// Finding the camera's capture filter: the video input devices of the system device enumerator, less
// the effect filter's own virtual camera. The filter and its proc-amp interface are process-wide and
// kept for the life of the process once bound.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <functional>
#include <string>

// The video capture device the effect filter adds for itself; the pages never bind it.
inline constexpr char kEffectFilterDevice[] = "Brisafilter";

// Calls `visit` with each video input device but the effect filter's, with its friendly name (8-bit,
// at most 80 bytes), until `visit` returns false. Fails when the enumerator or the category is not
// there or the category is empty.
HRESULT ForEachVideoInput(const std::function<bool(IMoniker* device, const std::string& name)>& visit);

// Binds the capture filter if it is not bound yet: the last device that is not skipped. Appends
// "No video capture hardware was detected.\r\n" to *errorText when there is no video input device.
HRESULT BindCaptureFilter(std::string* errorText);

// The bound capture filter, or null.
IBaseFilter* CaptureFilter();

// The capture filter's IAMVideoProcAmp (binding the filter first when needed), or null.
IAMVideoProcAmp* ProcAmpControl();
