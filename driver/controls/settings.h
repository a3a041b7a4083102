// Settings persistence: the user's camera settings and the driver options live in the product-named
// registry keys; they are read and range-checked when capture is prepared, applied to the camera once
// the streaming interface runs, written back on each change and when capture stops. The steps are named
// for the moments the camera callbacks run them. All run at PASSIVE_LEVEL.
#pragma once

#include <ntddk.h>

#include "driver/controls/controls_state.h"
#include "driver/controls/settings_registry.h"
#include "driver/front/driver_wide.h"

struct CameraContext;

// Bytes per (micro)frame by "PacketSizeMax" index 1 to 11; any other index uses index 6.
inline constexpr UCHAR kDefaultPacketSizeIndex = 6;
USHORT NominalPacketSize(ULONG Index);

// The defaults every setting holds before anything was read.
void SetDefaultSettings(CameraContext* Context);

// At initialisation: "ProductName" (cut to 31 characters) and "ZazaIniFile" from the driver's
// "<service key>\Param" key. Without a product name the product keys stay out of reach.
NTSTATUS LoadProductSettings(CameraContext* Context);

// When capture is prepared or restored: the CONTROL options, the fallback banding value from the
// user's locale, and the VIDEOPROCAMP settings, each checked against its range (stored values count
// only while the key's "ApplyRegistryValues" is 1). Asks the camera for its auto-exposure priority,
// the low-light default. Nothing is sent to the camera otherwise; ApplyStoredControls does that.
NTSTATUS LoadSettings(CameraContext* Context);

// Marks the next frames as not yet known good: "Flag" = 0 under GoodFrame.
NTSTATUS MarkFramesUnverified(CameraContext* Context);

// "AWBMODE" as the bandwidth path reads it: 1 when it is missing or not counted.
NTSTATUS LoadWhiteBalanceSettings(CameraContext* Context);

// "FrameRate" from the device's software key: at most 60, 20 when missing. Always succeeds.
NTSTATUS LoadFrameRateSetting(CameraContext* Context);

// Sends the loaded settings to the camera, in this order: brightness, contrast, hue, saturation,
// sharpness, gamma, white balance, backlight compensation, low light, black-and-white mode, colour
// enable, exposure and low light again (only with an exposure range). Failures are not fatal.
void ApplyStoredControls(CameraContext* Context);

// When capture stops on a supported chip (the caller's check): under CONTROL "ApplyRegistryValues" = 1,
// "AWBMODE" and "PacketSizeMax" = PacketSizeIndex, so the CONTROL options count from the next start.
void SaveCaptureOptions(CameraContext* Context, ULONG PacketSizeIndex);

// When capture stops, under the same condition: "ApplyRegistryValues" = 1, then every setting, under
// VIDEOPROCAMP.
void SaveControlValues(CameraContext* Context);

// One changed value from a property set: proc-amp values only while "ApplyRegistryValues" reads 1 or -1;
// custom and camera-control values always (under VIDEOPROCAMP or CONTROL as the property states).
void PersistProcAmpValue(CameraContext* Context, PCWSTR Name, LONG Value);
void PersistSetting(CameraContext* Context, ProductKey Key, PCWSTR Name, LONG Value);

// 2 (60 Hz) for the locales of the 60-Hz mains countries, 1 (50 Hz) for any other; Locale is the
// "Locale" string of the user's "Control Panel\International" key.
LONG BandingForLocale(PCWSTR Locale, ULONG Chars);
