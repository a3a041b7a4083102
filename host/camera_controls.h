// The camera's controls by name, as a user of `v4l2-ctl` knows them, reached the way an application
// reaches them: kernel-streaming property requests on the capture filter (proc-amp, camera control and
// the property pages' private set). Ranges come from the driver's answers (basic support, default
// values, the private set's range replies), values from property gets, and a set goes through the same
// property the pages would use, so the driver persists it as it persists any change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ks/streamclass.h"

namespace host {

struct ControlInfo {
    std::string name;  // lower-case with underscores, e.g. "white_balance_temperature"
    std::string set;   // "video_proc_amp", "camera_control" or "custom"
    unsigned id = 0;   // the property id within its set
    std::string type;  // "int", "bool" or "menu"
    long min = 0;
    long max = 0;
    long step = 1;
    long def = 0;
    long value = 0;
    std::vector<std::string> flags;  // "auto" (the automatic mode is on), "inactive", "read-only"
};

// Every control the camera offers, in a fixed order; a control whose property the driver refuses is
// left out.
std::vector<ControlInfo> ListControls(kssim::Adapter& adapter);

// One control by name; nullopt with *error set for an unknown name or a refused request.
std::optional<ControlInfo> GetControl(kssim::Adapter& adapter, const std::string& name, std::string* error);

// Sets one control; false with *error set for an unknown name or a refused request.
bool SetControl(kssim::Adapter& adapter, const std::string& name, long value, std::string* error);

// "NAME=VALUE[,NAME=VALUE...]" into pairs; false with *error set for a malformed item.
bool ParseControlAssignments(const std::string& text, std::vector<std::pair<std::string, long>>* out,
                             std::string* error);

// Parses and sets each assignment in order, stopping at the first failure. Capture calls this with its
// --set argument before streaming.
bool ApplyControlAssignments(kssim::Adapter& adapter, const std::string& text, std::string* error);

// Asks the driver to save the next 24-bit or decoded frame as its snapshot bitmap (private id 7).
bool RequestSnapshot(kssim::Adapter& adapter, std::string* error);

// The names of every control the catalogue knows (whether or not the camera offers it).
std::vector<std::string> KnownControlNames();

}  // namespace host
