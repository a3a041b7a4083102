// tovacam serve: starts the driver on the virtual camera and answers the property requests of the
// capture filter that runs under Wine (winecam/) until its standard input closes. Prints
// "listening PORT" once the channel is open; the filter finds it in TOVACAM_CHANNEL.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/camera_host.h"
#include "host/command.h"
#include "host/property_channel.h"

namespace host {
namespace {

int Serve(const GlobalOptions& options, const std::vector<std::string>& args) {
    unsigned long port = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size()) {
            char* end = nullptr;
            port = std::strtoul(args[++i].c_str(), &end, 10);
            if (*end || port > 65535) {
                return Fail("serve: --port takes a number from 0 to 65535");
            }
        } else {
            return Fail("serve: unknown argument " + args[i]);
        }
    }
    CameraHostOptions hostOptions;
    hostOptions.stateDir = options.stateDir;
    std::string error;
    auto camera = CameraHost::Open(hostOptions, &error);
    if (!camera) {
        return Fail(error);
    }
    auto channel = PropertyChannel::Start(camera->adapter(), static_cast<uint16_t>(port), &error);
    if (!channel) {
        return Fail(error);
    }
    std::printf("listening %u\n", channel->port());
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    channel.reset();
    return camera->Close(&error) ? 0 : Fail(error);
}

}  // namespace

TOVA_COMMAND("serve", "[--port N]",
             "run the driver on the virtual camera for the property pages under Wine, until stdin closes",
             Serve);

}  // namespace host
