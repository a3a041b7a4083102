// Extended processor state: saves and restores balanced per thread, innermost first, at the IRQL of the
// save; none left behind when a driver routine returns; and AVX2 code entered by a driver routine only
// while a save covers it.
#include <string>

#include "platform/nt/standin_gtest.h"

namespace {

using ntsim::Check;
using ntsim::ExpectViolation;

class ExtendedState : public ntsim::StandinTest {
protected:
    // Walks a copy of the violation list from the newest entry back and returns the message of the
    // latest kExtendedState report; when there is none the result is empty, so the tests' find
    // calls fail.
    static std::string LastMessage() {
        for (auto v = ntsim::Violations(); !v.empty(); v.pop_back()) {
            if (v.back().check == Check::kExtendedState) {
                return v.back().message;
            }
        }
        return "";
    }
};

// Does nothing; only its address is given to RoutineReturnCheck, and the expected text
// "DriverRoutine" below shows that reports name the routine by this symbol.
void DriverRoutine() {}

// The outer save is taken at PASSIVE_LEVEL and the inner one at DISPATCH_LEVEL, so the inner save
// must link back to the outer one through Prev and record its own IRQL in Level.
TEST_F(ExtendedState, NestedSavesRestoredInnermostFirstAreBalanced) {
    XSTATE_SAVE outer, inner;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
        EXPECT_EQ(inner.Prev, &outer);
        EXPECT_EQ(inner.Level, DISPATCH_LEVEL);
        // Restored inside the IrqlScope, because a restore must run at the IRQL of its save;
        // leaving the scope first would give the "restore at another IRQL" report.
        KeRestoreExtendedProcessorState(&inner);
    }
    KeRestoreExtendedProcessorState(&outer);
    // Each of the two saves and each of the two restores is counted once.
    const ntsim::ExtendedStateCounts counts = ntsim::ExtendedStateStats();
    EXPECT_EQ(counts.saves, 2u);
    EXPECT_EQ(counts.restores, 2u);
}

TEST_F(ExtendedState, MisuseIsReported) {
    struct Case {
        const char* name;
        void (*provoke)();
        const char* expected;
    };
    // Each case provokes one kind of misuse; expected is text that the newest kExtendedState
    // message must contain.
    static const Case kCases[] = {
        {"restore without a save",
         [] {
             // Zeroed and never passed to a save, so no save is live when it is restored.
             XSTATE_SAVE save = {};
             KeRestoreExtendedProcessorState(&save);
         },
         "no save live"},
        {"outer restored first",
         [] {
             XSTATE_SAVE outer, inner;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
             // Restoring outer while inner is still live is the reported step; inner and then
             // outer are restored afterwards in the balanced order.
             KeRestoreExtendedProcessorState(&outer);
             KeRestoreExtendedProcessorState(&inner);
             KeRestoreExtendedProcessorState(&outer);
         },
         "not the innermost"},
        {"restore at another IRQL",
         [] {
             XSTATE_SAVE save;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
             // The save was taken at IRQL 0 (PASSIVE_LEVEL), which the expected message quotes;
             // the restore runs at DISPATCH_LEVEL.
             ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
             KeRestoreExtendedProcessorState(&save);
         },
         "saved at 0"},
        {"save above DISPATCH_LEVEL",
         [] {
             XSTATE_SAVE save;
             ntsim::IrqlScope high(HIGH_LEVEL);
             // At HIGH_LEVEL (IRQL 15 in the expected message) the save may fail, so it is
             // restored only if it succeeded.
             if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save))) {
                 KeRestoreExtendedProcessorState(&save);
             }
         },
         "at IRQL 15"},
        {"routine returns with its save live",
         [] {
             // The check spans the lambda body, so the save still live when the lambda returns is
             // reported against DriverRoutine.
             ntsim::RoutineReturnCheck check("work item routine",
                                             reinterpret_cast<const void*>(&DriverRoutine));
             XSTATE_SAVE save;
             KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
         },
         "DriverRoutine"},
    };
    // Violations are cleared before each case so LastMessage sees only that case's reports; at
    // least one is required because a case may draw more than one.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ntsim::ClearViolations();
        ExpectViolation expect(Check::kExtendedState);
        c.provoke();
        EXPECT_GE(expect.Count(), 1u);
        EXPECT_NE(LastMessage().find(c.expected), std::string::npos) << LastMessage();
    }
}

TEST_F(ExtendedState, AFailedSaveLeavesNothingToRestore) {
    // Every save after this call fails, so the routine check that ends with the test must find no
    // live save, and the failure is counted in failedSaves instead.
    ntsim::FailExtendedStateSaves();
    ntsim::RoutineReturnCheck check("work item routine", reinterpret_cast<const void*>(&DriverRoutine));
    XSTATE_SAVE save;
    EXPECT_FALSE(NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save)));
    EXPECT_EQ(ntsim::ExtendedStateStats().failedSaves, 1u);
}

TEST_F(ExtendedState, Avx2EntryIsCheckedOnlyInsideDriverRoutines) {
    // No routine check is active yet, so this entry is neither checked nor counted.
    ntsim::CheckAvx2Entry("UserModeTool");  // the host's own code: not kernel work
    EXPECT_EQ(ntsim::ExtendedStateStats().avx2Entries, 0u);

    ntsim::RoutineReturnCheck check("work item routine", reinterpret_cast<const void*>(&DriverRoutine));
    {
        ExpectViolation unsaved(Check::kExtendedState);
        // No save is live, so the entry is reported with the function's name.
        ntsim::CheckAvx2Entry("DequantInverseDct8x8");
        EXPECT_EQ(unsaved.Count(), 1u);
        EXPECT_NE(LastMessage().find("DequantInverseDct8x8 entered AVX2 code"), std::string::npos)
            << LastMessage();
    }
    XSTATE_SAVE legacyOnly, avx;
    // Mask 1 does not include the XSTATE_MASK_AVX bit, so this save is live but does not cover
    // AVX2 and the next entry is still reported.
    ASSERT_EQ(KeSaveExtendedProcessorState(1, &legacyOnly), STATUS_SUCCESS);
    {
        ExpectViolation wrongMask(Check::kExtendedState);
        ntsim::CheckAvx2Entry("ConvertYuy2ToBgr");
        EXPECT_EQ(wrongMask.Count(), 1u);
    }
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &avx), STATUS_SUCCESS);
    // The AVX save is now innermost and covers the entry, so nothing is reported.
    ntsim::CheckAvx2Entry("ConvertYuy2ToBgr");
    // Restored innermost first, then the outer save.
    KeRestoreExtendedProcessorState(&avx);
    KeRestoreExtendedProcessorState(&legacyOnly);
    // Only the three entries made under the routine check are counted: two reported and one
    // covered.
    EXPECT_EQ(ntsim::ExtendedStateStats().avx2Entries, 3u);
}

}  // namespace
