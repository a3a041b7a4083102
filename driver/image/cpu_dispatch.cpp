#include "driver/image/cpu_dispatch.h"

#include <cpuid.h>

namespace image {
namespace {

// Written once per frame at most and read by every primitive; a torn read is impossible for an
// aligned 32-bit value, and every variant gives the same results, so no lock is needed.
int32_t g_dispatchIndex = 0;
// Callers that hold the AVX2 variants off (their extended-state save failed).
int32_t g_avx2Holds = 0;
Avx2EntryCheck g_avx2EntryCheck = nullptr;

int32_t LoadIndex() {
    return __atomic_load_n(&g_dispatchIndex, __ATOMIC_RELAXED);
}

bool OsSavesYmmState() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) {
        return false;
    }
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}

// Asks the processor. CPUID traps to the hypervisor on a virtual machine (tens of microseconds), and
// the answer never changes while the system runs, so it is asked once.
int32_t QueryMaxSupportedIndex() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(d & bit_SSE2)) {
        return 0;
    }
    if (OsSavesYmmState() && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2)) {
        return 2;
    }
    return 1;
}

// -1 until the processor was asked; racing first callers store the same answer.
int32_t g_maxSupported = -1;

}  // namespace

int32_t MaxSupportedDispatchIndex() {
    int32_t max = __atomic_load_n(&g_maxSupported, __ATOMIC_RELAXED);
    if (max < 0) {
        max = QueryMaxSupportedIndex();
        __atomic_store_n(&g_maxSupported, max, __ATOMIC_RELAXED);
    }
    return max;
}

int32_t DispatchIndex(const char* routine) {
    const int32_t index = LoadIndex();
    if (index != 2) {
        return index;
    }
    if (__atomic_load_n(&g_avx2Holds, __ATOMIC_ACQUIRE) > 0) {
        return 1;
    }
    const Avx2EntryCheck check = __atomic_load_n(&g_avx2EntryCheck, __ATOMIC_ACQUIRE);
    if (check != nullptr) {
        check(routine);
    }
    return 2;
}

void HoldAvx2Off() {
    __atomic_add_fetch(&g_avx2Holds, 1, __ATOMIC_ACQ_REL);
}

void ReleaseAvx2Hold() {
    __atomic_sub_fetch(&g_avx2Holds, 1, __ATOMIC_ACQ_REL);
}

bool Avx2MayRun() {
    return MaxSupportedDispatchIndex() >= 2;
}

void SetAvx2EntryCheck(Avx2EntryCheck check) {
    __atomic_store_n(&g_avx2EntryCheck, check, __ATOMIC_RELEASE);
}

void ForceDispatchIndex(int32_t index) {
    const int32_t max = MaxSupportedDispatchIndex();
    if (index < 0) {
        index = 0;
    }
    if (index > max) {
        index = max;
    }
    __atomic_store_n(&g_dispatchIndex, index, __ATOMIC_RELAXED);
}

int32_t SelectDispatchByCpuid() {
    ForceDispatchIndex(MaxSupportedDispatchIndex());
    return LoadIndex();
}

int32_t SelectDispatchByProcessorClass(int32_t processorClass) {
    if (processorClass == 1) {
        return SelectDispatchByCpuid();
    }
    if (processorClass == 3) {
        ForceDispatchIndex(1);
    }
    return LoadIndex();
}

}  // namespace image
