// tovacam idle: the camera suspends while idle and wakes when used, and the run leaves the saved
// selective-suspend switch as it was.
#include <fstream>
#include <iterator>

#include "host/command_runner.h"

namespace host {
namespace {

// Fixture for `tovacam idle`; Output reads back out.txt, which the test fills by redirecting the
// command's stdout.
class IdleCommand : public CommandRunner {
protected:
    IdleCommand() : CommandRunner("idle") {}
    std::string Output() {
        std::ifstream in(Path("out.txt"));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(IdleCommand, TheIdleCameraSuspendsAndWakes) {
    // The redirection is part of the argument string, so the printed state table lands in out.txt.
    ASSERT_EQ(Run("--stay 0.2 >" + Path("out.txt")), 0) << stderr_;
    const std::string out = Output();
    EXPECT_NE(out.find("D2      suspended  silent   the driver suspended the idle camera"), std::string::npos)
        << out;
    EXPECT_NE(out.find("D0      active     awake    awake again"), std::string::npos) << out;
    // The state folder's saved registry is searched as plain text; any EnableSS entry left in it
    // fails the test.
    std::ifstream registry(dir_ / "state" / "registry.reg");
    const std::string saved{std::istreambuf_iterator<char>(registry), std::istreambuf_iterator<char>()};
    EXPECT_EQ(saved.find("EnableSS"), std::string::npos);
}

// A flag missing its value and an unknown flag are each refused with their own message.
TEST_F(IdleCommand, RefusesBadArguments) {
    EXPECT_NE(Run("--stay"), 0);
    EXPECT_NE(stderr_.find("--stay needs a number"), std::string::npos) << stderr_;
    EXPECT_NE(Run("--later"), 0);
    EXPECT_NE(stderr_.find("unknown argument"), std::string::npos) << stderr_;
}

}  // namespace
}  // namespace host
