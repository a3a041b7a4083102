// The driver-wide dispatch index that selects which processor variant of the image primitives runs:
// 0 the generic integer code, 1 the SSE2 variants, 2 the AVX2 variants. Every variant computes the
// same results, so the index only changes speed.
#pragma once

#include <stdint.h>

namespace image {

// Reads the dispatch index for this call: the chosen one, but 1 in place of 2 while any caller holds
// the AVX2 variants off. `routine` names the caller for the AVX2 entry check.
int32_t DispatchIndex(const char* routine = __builtin_FUNCTION());

// Kernel code may run the AVX2 variants only with the processor's extended state saved; a caller whose
// save failed holds them off for its scope. The hold is driver-wide rather than per thread (the image
// code has no thread identity): another camera's frame may meanwhile run SSE2 variants, which give the
// same results. Calls nest and may come from any thread.
void HoldAvx2Off();
void ReleaseAvx2Hold();

// True when the AVX2 variants can run on this processor, so a caller must save the extended state
// around image work (the index may still rise to 2 inside that work, on a decoder's or encoder's first
// frame).
bool Avx2MayRun();

// Called with the caller's name each time a dispatch picks an AVX2 variant, when set: a verifier's
// check that the extended state is saved. Null (the default) checks nothing.
using Avx2EntryCheck = void (*)(const char* routine);
void SetAvx2EntryCheck(Avx2EntryCheck check);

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
