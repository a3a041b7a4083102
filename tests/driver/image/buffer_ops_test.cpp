/*
 * Checks the argument checks of the buffer helpers, stride-aware row copying, and how a forced
 * dispatch index is clamped to what this processor supports. The dispatch test sets the index back
 * to 0 at the end so later tests start on the generic variant.
 */
#include "driver/image/buffer_ops.h"
#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"

#include <gtest/gtest.h>

#include <cstring>

namespace image {
namespace {

TEST(BufferOps, ArgumentChecks) {
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
    EXPECT_EQ(CopyBytes(nullptr, a, 4), kErrNullPointer);
    EXPECT_EQ(CopyBytes(b, a, 0), kErrBadLength);
    EXPECT_EQ(ZeroBytes(nullptr, 4), kErrNullPointer);
    EXPECT_EQ(CopyPlaneRows(b, 1, a, 2, 2, 1), kErrBadStride);
    EXPECT_EQ(CopyPlaneRows(b, 2, a, 2, 2, 0), kErrBadLength);
}

TEST(BufferOps, CopyPlaneRowsHonoursBothStrides) {
    const uint8_t src[6] = {1, 2, 0xEE, 3, 4, 0xEE};
    uint8_t dst[8] = {};
    // Two rows of 2 bytes each: the 0xEE in each 3-byte source row is skipped, and bytes 2 and 3
    // of each 4-byte destination row stay 0.
    ASSERT_EQ(CopyPlaneRows(dst, 4, src, 3, 2, 2), kOk);
    const uint8_t want[8] = {1, 2, 0, 0, 3, 4, 0, 0};
    EXPECT_EQ(0, memcmp(dst, want, 8));
}

TEST(CpuDispatch, ForcedIndexIsClampedToTheProcessor) {
    ForceDispatchIndex(7);
    EXPECT_EQ(DispatchIndex(), MaxSupportedDispatchIndex());
    ForceDispatchIndex(-1);
    EXPECT_EQ(DispatchIndex(), 0);
    EXPECT_EQ(SelectDispatchByProcessorClass(0), 0);
    EXPECT_EQ(SelectDispatchByProcessorClass(1), MaxSupportedDispatchIndex());
    ForceDispatchIndex(0);
}

}  // namespace
}  // namespace image
