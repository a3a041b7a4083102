// Failure codes of the JPEG encoder beside the shared argument codes of image_status.h. The frame
// encoder reduces every negative value to a failed frame.
#pragma once

namespace image {

inline constexpr int kErrEncodeStep = -2;  // a table, a coefficient or a coding step was unusable
inline constexpr int kErrOutputFull = -3;  // the output reached its capacity

}  // namespace image
