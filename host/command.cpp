// The table of `tovacam` subcommands, filled by the static registrations in host/cmd_*.cpp.
#include "host/command.h"

#include <cstdio>

namespace host {

// A function-local static is built on first use. That matters because TOVA_COMMAND registrations
// run in other files' static initialisers, and their order across files is unspecified.
std::vector<Command>& CommandTable() {
    static std::vector<Command> table;
    return table;
}

// Returns true only so that the TOVA_COMMAND macro has a value to store in its static bool.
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

// If two options share a spelling, the later one in `options` wins. A value option takes the next
// argument even if it starts with '-'. A lone "-" fails the size check below and so counts as the
// input.
bool ParseFileArgs(const char* command, const std::vector<std::string>& args,
                   const std::vector<FileOption>& options, std::string* input, std::string* error) {
    const std::string prefix = std::string(command) + ": ";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const FileOption* option = nullptr;
        for (const auto& o : options) {
            for (const auto& name : o.names) {
                if (a == name) {
                    option = &o;
                }
            }
        }
        if (option != nullptr && option->flag != nullptr) {
            *option->flag = true;
        } else if (option != nullptr) {
            if (i + 1 >= args.size()) {
                *error = prefix + a + " needs " + option->what;
                return false;
            }
            *option->value = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            *error = prefix + "unknown option '" + a + "'";
            return false;
        } else if (input->empty()) {
            *input = a;
        } else {
            *error = prefix + "more than one input file ('" + *input + "' and '" + a + "')";
            return false;
        }
    }
    return true;
}

}  // namespace host
