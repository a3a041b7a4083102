// Status values of the image code: 0 success, small negative integers for failures. Callers outside
// the image code reduce any negative value to a failed step.
#pragma once

namespace image {

inline constexpr int kOk = 0;
inline constexpr int kErrNullPointer = -8;  // a required pointer was missing
inline constexpr int kErrBadStride = -6;    // a stride was non-positive or smaller than the row
inline constexpr int kErrBadLength = -14;   // a length or count was non-positive

}  // namespace image
