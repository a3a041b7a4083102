// Starting and stopping capture: the video and still probe and commit, the alternate setting chosen
// from the payload size the camera asks for, and what the streaming engine and the image pipeline read
// of it while frames flow (in the camera's context).
#pragma once

#include <ntddk.h>

#include "driver/front/driver_wide.h"

struct CameraContext;

// The interval (100-ns units) sent to the camera for a frame interval in microseconds.
ULONG CameraIntervalFor(ULONG FrameIntervalUs);

// Selects alternate setting AlternateSetting of the streaming interface with the VideoInterface record.
NTSTATUS SelectStreamingSetting(CameraContext* Context, ULONG AlternateSetting);

// The processor kind from the registry's description of processor 0.
ULONG IdentifyProcessor();

// Capture start of stream 0: settings, decoder tables, probe and commit, the alternate setting, and
// the stored controls sent to the camera. STATUS_INSUFFICIENT_RESOURCES when no alternate setting
// carries what the camera asks for (the interface is left at alternate setting 0).
NTSTATUS StartVideoCapture(CameraContext* Context);
// Still start of stream 1, while capture runs: still probe and commit, and the alternate setting raised
// when the still needs more. STATUS_UNSUCCESSFUL when capture is not running or the camera refuses the
// still probe.
NTSTATUS StartStillCapture(CameraContext* Context);
// Capture stop of stream 0: the settings written back and the interface returned to alternate setting 0.
NTSTATUS StopVideoCapture(CameraContext* Context);
