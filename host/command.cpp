// The table of `tovacam` subcommands, filled by the static registrations in host/cmd_*.cpp.
#include "host/command.h"

#include <cstdio>

namespace host {

std::vector<Command>& CommandTable() {
    static std::vector<Command> table;
    return table;
}

bool RegisterCommand(const Command& command) {
    CommandTable().push_back(command);
    return true;
}

const std::vector<Command>& Commands() {
    return CommandTable();
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "tovacam: %s\n", message.c_str());
    return 1;
}

}  // namespace host
