// The range of one video-class control as the camera reports it (or as the driver's defaults give it),
// in the order the camera's answers are kept: maximum, minimum, default, resolution, info.
#pragma once

#include <ntdef.h>

#pragma pack(push, 1)
struct ControlRange {
    SHORT Maximum;
    SHORT Minimum;
    SHORT Default;
    SHORT Resolution;
    SHORT Info;
};
#pragma pack(pop)
static_assert(sizeof(ControlRange) == 10);
