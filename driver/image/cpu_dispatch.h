// The driver-wide dispatch index that selects which processor variant of the image primitives runs:
// 0 the generic integer code, 1 the SSE2 variants, 2 the AVX2 variants. Every variant computes the
// same results, so the index only changes speed.
#pragma once

#include <stdint.h>

namespace image {

// Reads the dispatch index for this call.
int32_t DispatchIndex();

// Sets the index from CPUID (2 with AVX2, 1 with SSE2, else 0).
int32_t SelectDispatchByCpuid();

// Sets the index from the processor class found in the registry's description of processor 0:
// class 1 identifies by CPUID, class 3 (AMD64, family 15) selects 1, any other class keeps the index.
int32_t SelectDispatchByProcessorClass(int32_t processorClass);

// Forces an index, clamped to what this processor can run (tests compare the variants with it).
void ForceDispatchIndex(int32_t index);

// The best index this processor can run.
int32_t MaxSupportedDispatchIndex();

}  // namespace image
