// tovacam controls: lists the camera's controls the way `v4l2-ctl --list-ctrls` does, reads some with
// --get, changes some with --set (each as a property request on the capture filter, so the driver keeps
// and persists the change as it does for any application), and prints JSON with --json.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/camera_controls.h"
#include "host/camera_host.h"
#include "host/command.h"

namespace host {
namespace {

// Puts the separator only between parts: {"a", "b"} joined with "," gives "a,b", and an empty list
// gives an empty string.
std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts) {
        out += (out.empty() ? "" : separator) + part;
    }
    return out;
}

// ordered_json keeps keys in insertion order, so every control's JSON object lists its fields in
// this same order.
nlohmann::ordered_json ToJson(const ControlInfo& c) {
    return {{"name", c.name}, {"set", c.set},   {"id", c.id},       {"type", c.type},   {"min", c.min},
            {"max", c.max},   {"step", c.step}, {"default", c.def}, {"value", c.value}, {"flags", c.flags}};
}

void PrintListing(const std::vector<ControlInfo>& controls) {
    for (const ControlInfo& c : controls) {
        const std::string where = c.set + "/" + std::to_string(c.id);
        // The name is right-aligned in 32 columns and the set/id pair left-aligned in 17. The type
        // is padded so that types of up to four characters end in the same column: "int" gets one
        // extra space and a four-letter type gets none.
        std::printf("%32s %-17s (%s)%*s : min=%ld max=%ld step=%ld default=%ld value=%ld", c.name.c_str(),
                    where.c_str(), c.type.c_str(), int(4 - c.type.size()), "", c.min, c.max, c.step, c.def,
                    c.value);
        // The flags field is printed only when the control has flags, joined with commas.
        if (!c.flags.empty()) {
            std::printf(" flags=%s", Join(c.flags, ",").c_str());
        }
        std::printf("\n");
    }
}

std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    // The test is <= rather than <, so the text after the last comma always yields a name: "a,"
    // gives "a" and an empty "".
    while (start <= text.size()) {
        // find returns npos when no comma is left, and min clamps that to the end. For
        // "brightness,gain": end 10 gives "brightness" and start 11, then end 15 gives "gain" and
        // start 16 ends the loop.
        const size_t end = std::min(text.find(',', start), text.size());
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

int RunControls(const GlobalOptions& options, const std::vector<std::string>& args) {
    CLI::App app{"list, read and change the camera's controls", "tovacam controls"};
    std::string get;
    std::string set;
    bool json = false;
    app.add_option("--get", get, "read NAME[,NAME...]");
    app.add_option("--set", set, "change NAME=VALUE[,NAME=VALUE...]");
    app.add_flag("--json", json, "print JSON");
    // CLI11's parse of a vector takes the arguments last first, so a reversed copy is passed.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // A ParseError with exit code 0 is a help request, so the help text is printed and the
        // command succeeds; any other parse error fails.
        if (e.get_exit_code() == 0) {
            std::printf("%s", app.help().c_str());
            return 0;
        }
        return Fail("controls: " + std::string(e.what()));
    }

    CameraHostOptions hostOptions;
    hostOptions.stateDir = options.stateDir;
    std::string error;
    std::unique_ptr<CameraHost> camera = CameraHost::Open(hostOptions, &error);
    if (!camera) {
        return Fail(error);
    }
    std::vector<ControlInfo> shown;
    bool ok = true;
    // The assignments are applied before any --get, so a --get in the same run reads the values
    // just set. A failed --set skips all reading.
    if (!set.empty()) {
        ok = ApplyControlAssignments(camera->adapter(), set, &error);
    }
    if (ok && !get.empty()) {
        for (const std::string& name : SplitNames(get)) {
            std::optional<ControlInfo> info = GetControl(camera->adapter(), name, &error);
            if (!info) {
                ok = false;
                break;
            }
            shown.push_back(std::move(*info));
        }
    } else if (ok && set.empty()) {
        shown = ListControls(camera->adapter());
    }
    std::string closeError;
    // The camera is closed on every path once it is open. An error from the requests is reported
    // ahead of a close error.
    const bool closed = camera->Close(&closeError);
    if (!ok) {
        return Fail("controls: " + error);
    }
    if (!closed) {
        return Fail(closeError);
    }
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ControlInfo& c : shown) {
            list.push_back(ToJson(c));
        }
        std::printf("%s\n", list.dump(2).c_str());
    } else if (!get.empty()) {
        for (const ControlInfo& c : shown) {
            std::printf("%s: %ld\n", c.name.c_str(), c.value);
        }
    } else {
        PrintListing(shown);
    }
    return 0;
}

}  // namespace

TOVA_COMMAND("controls", "[--get NAME,..] [--set NAME=VALUE,..] [--json]",
             "list, read or change the camera's controls (as v4l2-ctl does)", RunControls);

}  // namespace host
