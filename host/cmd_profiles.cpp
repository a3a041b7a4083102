// tovacam profiles: the virtual cameras `--profile NAME` can plug in, one line each.
#include <cstdio>
#include <string>
#include <vector>

#include "host/command.h"
#include "virtualcam/profile.h"

namespace host {
namespace {

int RunProfiles(const GlobalOptions& options, const std::vector<std::string>& args) {
    if (!args.empty()) {
        return Fail("profiles: unknown argument '" + args[0] + "' (usage: tovacam profiles)");
    }
    for (const virtualcam::NamedProfile& named : virtualcam::NamedProfiles()) {
        const bool chosen = options.profileName == named.name;
        std::printf("%c %-8s %s\n", chosen ? '*' : ' ', named.name, named.summary);
    }
    return 0;
}

TOVA_COMMAND("profiles", "", "list the virtual camera profiles --profile can choose", RunProfiles);

}  // namespace
}  // namespace host
