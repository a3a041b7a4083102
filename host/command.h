// The `tovacam` command's subcommands. Each lives in its own host/cmd_<name>.cpp and registers itself
// with a static TOVA_COMMAND(...) line, so adding a subcommand touches no other file.
#pragma once

#include <string>
#include <vector>

#include "virtualcam/profile.h"

namespace host {

struct GlobalOptions {
    std::string stateDir;  // the per-user state folder (registry file, driver files)
    bool verbose = false;
    // The virtual camera every command that opens the driver plugs in (--profile NAME).
    std::string profileName = "default";
    virtualcam::Profile profile = virtualcam::DefaultProfile();
};

using CommandFn = int (*)(const GlobalOptions& options, const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;    // one line: arguments after the command name
    const char* summary;  // one line: what it does
    CommandFn run;
};

bool RegisterCommand(const Command& command);
const std::vector<Command>& Commands();

// Prints "tovacam: <message>" to stderr and returns the exit status for a failed command.
int Fail(const std::string& message);

// One option of a file-converting subcommand: its spellings, and where its value goes (a flag when
// `flag` is set, else an option that takes the next argument, described by `what` in errors).
struct FileOption {
    std::vector<std::string> names;
    std::string* value = nullptr;
    bool* flag = nullptr;
    const char* what = "a value";
};

// Reads "IN [OPTIONS]" for subcommand `command`: exactly one input file (a lone "-" counts as a file
// name) and the given options in any order. False with a one-line reason naming the command for an
// unknown option, a missing value or a second input; whether the required parts are there is the
// command's own check.
bool ParseFileArgs(const char* command, const std::vector<std::string>& args,
                   const std::vector<FileOption>& options, std::string* input, std::string* error);

}  // namespace host

#define TOVA_COMMAND_CAT2(a, b) a##b
#define TOVA_COMMAND_CAT(a, b) TOVA_COMMAND_CAT2(a, b)
#define TOVA_COMMAND(...)                                                    \
    static const bool TOVA_COMMAND_CAT(tova_command_registered_, __LINE__) = \
        host::RegisterCommand({__VA_ARGS__})
