// The per-user choices of the video page, REG_DWORD values in the root of the current user's key.
#pragma once

#include <windows.h>

#include <optional>

namespace user_settings {

inline constexpr wchar_t kPowerLine[] = L"PowerLine";          // 0 off, 1 50 Hz, 2 60 Hz
inline constexpr wchar_t kVideoPriority[] = L"VideoPriority";  // 82 quality, 81 speed

inline constexpr DWORD kQualityPriority = 82;
inline constexpr DWORD kSpeedPriority = 81;

std::optional<DWORD> Read(const wchar_t* name);
void Write(const wchar_t* name, DWORD value);

}  // namespace user_settings
