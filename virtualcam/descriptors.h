// Turns a profile into the bytes the camera answers for GET_DESCRIPTOR: the 18-byte device descriptor and
// the whole configuration descriptor (IAD, video control with its units, video streaming with formats,
// frames, stills, colour matching and alternate settings, and the optional audio function).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "virtualcam/profile.h"

namespace virtualcam {

constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kControlInterface = 0;
constexpr uint8_t kStreamingInterface = 1;
constexpr uint8_t kAudioControlInterface = 2;
constexpr uint8_t kAudioStreamingInterface = 3;

std::vector<uint8_t> BuildDeviceDescriptor(const Profile& profile);
std::vector<uint8_t> BuildConfigurationDescriptor(const Profile& profile);

// String descriptor `index` (0 is the language list); empty when the camera has no such string.
std::vector<uint8_t> BuildStringDescriptor(const Profile& profile, uint8_t index);

// Number of interfaces and the alternate settings each one has (index = interface number).
std::vector<uint8_t> AlternateSettingCounts(const Profile& profile);

}  // namespace virtualcam
