// A fixture that runs the built `tovacam` binary as a user would, in a scratch folder of its own, and
// keeps what the command wrote to stderr.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace host {

class CommandRunner : public ::testing::Test {
protected:
    explicit CommandRunner(std::string command) : command_(std::move(command)) {}

    // The command sits beside the test program in the build folder.
    static std::filesystem::path Tovacam() {
        return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tovacam";
    }

    void SetUp() override {
        if (!std::filesystem::exists(Tovacam())) {
            GTEST_SKIP() << "tovacam is not built beside the tests";
        }
        dir_ = std::filesystem::temp_directory_path() /
               ("tova_" + command_ + "_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // Runs `tovacam COMMAND ARGS` with the scratch folder's state; returns the exit status and keeps stderr.
    int Run(const std::string& args) {
        const std::filesystem::path err = dir_ / "stderr.txt";
        const std::string command = Tovacam().string() + " --state " + (dir_ / "state").string() + " " +
                                    globals_ + command_ + " " + args + " 2>" + err.string();
        const int raw = std::system(command.c_str());
        std::ifstream in(err);
        stderr_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // One refused invocation: its arguments and a phrase its one-line reason must contain.
    struct Refusal {
        std::string args;
        std::string message;
    };
    // Each refusal fails with its reason and leaves no output file behind.
    template <size_t N>
    void ExpectRefused(const Refusal (&cases)[N], const std::string& output) {
        for (const Refusal& c : cases) {
            EXPECT_NE(Run(c.args), 0) << c.args;
            EXPECT_NE(stderr_.find(c.message), std::string::npos) << c.args << "\nstderr: " << stderr_;
            EXPECT_FALSE(std::filesystem::exists(output)) << c.args;
        }
    }

    std::filesystem::path dir_;
    std::string stderr_;
    std::string globals_;  // options before the command ("--profile NAME "), empty by default

private:
    std::string command_;
};

}  // namespace host
