// The classes and devices registered for running the pages under Wine.
#pragma once

#include <windows.h>

// The camera's capture filter on Wine. {8F2E6C41-3B7A-4D2C-9E51-6A0B7C3D2E19}
inline constexpr CLSID CLSID_TovaCaptureFilter = {
    0x8F2E6C41, 0x3B7A, 0x4D2C, {0x9E, 0x51, 0x6A, 0x0B, 0x7C, 0x3D, 0x2E, 0x19}};
// The camera's device in the video input category. {0C7A1D52-6E3F-4B18-A9C4-2D5E8F016B37}
inline constexpr GUID kCameraDeviceInstance = {
    0x0C7A1D52, 0x6E3F, 0x4B18, {0xA9, 0xC4, 0x2D, 0x5E, 0x8F, 0x01, 0x6B, 0x37}};
inline constexpr wchar_t kCameraFriendlyName[] = L"Tovacam Virtual Camera";

// The effect module's own virtual camera. {5D3C9A72-1E4B-4F86-A2D7-0C9B8E6F4A31}
inline constexpr CLSID CLSID_EffectVirtualCamera = {
    0x5D3C9A72, 0x1E4B, 0x4F86, {0xA2, 0xD7, 0x0C, 0x9B, 0x8E, 0x6F, 0x4A, 0x31}};
// Its device, enumerated after the camera's. {F3B1E6A0-7C24-4D59-8E1B-3A6F9C2D4B85}
inline constexpr GUID kEffectDeviceInstance = {
    0xF3B1E6A0, 0x7C24, 0x4D59, {0x8E, 0x1B, 0x3A, 0x6F, 0x9C, 0x2D, 0x4B, 0x85}};
