// The processor's extended state around the image code. Its AVX2 variants use the YMM registers, which
// the kernel does not save for a driver: without a save they would corrupt the AVX state of whatever
// thread the frame work interrupted or runs on. Every driver entry into image code that may dispatch to
// those variants holds one of these for the duration.
#pragma once

#include <ntddk.h>

// Runs at up to DISPATCH_LEVEL; must end on the thread and at the IRQL it began, innermost first. When
// the save fails the image code runs its SSE2 and generic variants for the scope (same results), so
// the frame is still produced.
class VectorStateScope {
public:
    VectorStateScope();
    ~VectorStateScope();
    VectorStateScope(const VectorStateScope&) = delete;
    VectorStateScope& operator=(const VectorStateScope&) = delete;

private:
    XSTATE_SAVE Save_;
    bool Saved_ = false;
    bool Avx2HeldOff_ = false;
};
