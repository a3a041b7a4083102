// Chroma upsampling by two with the triangle filter, one row at a time. The source row must be
// readable one sample before its start and one after its end: the caller replicates the edge
// samples there, so that the outermost output samples equal the edge sample.
#pragma once

#include <stdint.h>

namespace image {

// dst[2i] = (3 s[i] + s[i-1] + 1) >> 2, dst[2i+1] = (3 s[i] + s[i+1] + 2) >> 2, for i < width.
int UpsampleRowH2V1(const uint8_t* src, int32_t width, uint8_t* dst);

// One output row from the nearer and the farther chroma row (the one above for an even output row,
// below for an odd one): with c = 3 n + f per column, dst[2i] = (3 c[i] + c[i-1] + 8) >> 4 and
// dst[2i+1] = (3 c[i] + c[i+1] + 7) >> 4.
int UpsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst);

}  // namespace image
