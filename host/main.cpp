// tovacam: talks to a (virtual) camera through the driver, and exposes the driver's image code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/command.h"

namespace {

// Tries $XDG_STATE_HOME/tovacam, then $HOME/.local/state/tovacam, then a folder relative to the
// working directory; unset and empty variables are skipped alike.
std::string DefaultStateDir() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        return std::string(xdg) + "/tovacam";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/state/tovacam";
    }
    return ".tovacam-state";
}

void PrintUsage(FILE* out) {
    std::fprintf(out, "usage: tovacam [--state DIR] [--profile NAME] [-v] COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& c : host::Commands()) {
        std::fprintf(out, "  %-12s %-40s %s\n", c.name, c.usage, c.summary);
    }
    // The default is worked out again here, so the help shows the folder the current environment
    // yields.
    std::fprintf(out, "\n--state DIR     keep the registry and driver files in DIR (default %s)\n",
                 DefaultStateDir().c_str());
    std::fprintf(
        out, "--profile NAME  the virtual camera to plug in (default \"default\"; see `tovacam profiles`)\n");
}

}  // namespace

int main(int argc, char** argv) {
    host::GlobalOptions options;
    options.stateDir = DefaultStateDir();
    int i = 1;
    // Global options are read only up to the first argument that is not one. That argument names
    // the command, and everything after it, options included, is passed to the command.
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--state") == 0) {
            if (i + 1 >= argc) {
                return host::Fail("--state needs a folder");
            }
            options.stateDir = argv[++i];
        } else if (std::strcmp(argv[i], "--profile") == 0) {
            if (i + 1 >= argc) {
                return host::Fail("--profile needs a name (see `tovacam profiles`)");
            }
            options.profileName = argv[++i];
            // A profile name is checked as soon as it is read, so a bad name fails before any
            // command runs; a later --profile replaces an earlier one.
            std::optional<virtualcam::Profile> profile = virtualcam::ProfileNamed(options.profileName);
            if (!profile) {
                return host::Fail("no camera profile named '" + options.profileName +
                                  "' (see `tovacam profiles`)");
            }
            options.profile = std::move(*profile);
        } else if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            PrintUsage(stdout);
            return 0;
        } else {
            break;
        }
    }
    // With no command, usage goes to stderr with exit code 2, the same as for an unknown command;
    // only -h/--help prints to stdout and returns 0.
    if (i >= argc) {
        PrintUsage(stderr);
        return 2;
    }
    const std::string name = argv[i];
    std::vector<std::string> args(argv + i + 1, argv + argc);
    for (const auto& c : host::Commands()) {
        if (name == c.name) {
            // The command's return value becomes the process exit code.
            return c.run(options, args);
        }
    }
    std::fprintf(stderr, "tovacam: unknown command '%s'\n", name.c_str());
    PrintUsage(stderr);
    return 2;
}
