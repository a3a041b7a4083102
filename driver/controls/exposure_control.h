// Exposure as the camera-control and private sets drive it: the camera terminal's auto-exposure mode
// (1 manual, 8 aperture priority), its priority and the exposure time.
#pragma once

#include <ntddk.h>

struct CameraContext;

// Aperture priority: the camera picks the exposure time. Returns whether the camera took the mode.
bool SelectAutoExposure(CameraContext* Context);

// Manual exposure at the cached exposure value: priority 1, manual mode unless the camera is already in
// it, then the exposure time. Returns whether the last request sent succeeded.
bool SelectManualExposure(CameraContext* Context);
