// The `tovacam` command's subcommands. Each lives in its own host/cmd_<name>.cpp and registers itself
// with a static TOVA_COMMAND(...) line, so adding a subcommand touches no other file.
#pragma once

#include <string>
#include <vector>

namespace host {

struct GlobalOptions {
    std::string stateDir;  // the per-user state folder (registry file, driver files)
    bool verbose = false;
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

}  // namespace host

#define TOVA_COMMAND_CAT2(a, b) a##b
#define TOVA_COMMAND_CAT(a, b) TOVA_COMMAND_CAT2(a, b)
#define TOVA_COMMAND(...)                                                    \
    static const bool TOVA_COMMAND_CAT(tova_command_registered_, __LINE__) = \
        host::RegisterCommand({__VA_ARGS__})
