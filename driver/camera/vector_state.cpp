#include "driver/camera/vector_state.h"

#include "driver/front/driver_wide.h"
#include "driver/image/cpu_dispatch.h"

// The index may still be raised to 2 inside the scope (the decoder and encoder choose their variants
// on their first frame), so the save is made whenever the processor could run AVX2, not only when the
// index already says so.
VectorStateScope::VectorStateScope() : Save_{} {
    if (!image::Avx2MayRun()) {
        return;
    }
    const NTSTATUS status = KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &Save_);
    if (NT_SUCCESS(status)) {
        Saved_ = true;
        return;
    }
    image::HoldAvx2Off();
    Avx2HeldOff_ = true;
    if (TraceSwitch == 1) {
        DbgPrint("Tovacam: extended state not saved (0x%08lX); the frame runs without AVX2\n", (ULONG)status);
    }
}

VectorStateScope::~VectorStateScope() {
    if (Saved_) {
        KeRestoreExtendedProcessorState(&Save_);
    }
    if (Avx2HeldOff_) {
        image::ReleaseAvx2Hold();
    }
}
