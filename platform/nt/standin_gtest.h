// GoogleTest glue for the kernel stand-in: verifier failures become failures of the running test.
#pragma once

#include <gtest/gtest.h>

#include "platform/nt/standin.h"

namespace ntsim {

// Every verifier report fails the running test (from whichever thread reported it).
inline void FailTestOnViolations() {
    SetViolationHandler(
        [](const Violation& v) { ADD_FAILURE() << "verifier: " << CheckName(v.check) << ": " << v.message; });
}

// A fixture that starts each test on a fresh stand-in (virtual clock unless the options say otherwise)
// and fails the test on any verifier report.
class StandinTest : public ::testing::Test {
protected:
    virtual Options StandinOptions() const { return Options{}; }
    void SetUp() override {
        Reset(StandinOptions());
        FailTestOnViolations();
    }
    void TearDown() override {
        StopThreads();
        SetViolationHandler({});
    }
};

}  // namespace ntsim
