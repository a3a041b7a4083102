// tovacam idle: selective suspend as a user meets it. The camera is opened with selective suspend on
// and left idle, as by an application that keeps it open and captures nothing; the driver's idle watch
// suspends it. After a while the application uses the camera again and it wakes. Every change is
// shown with the time and the state of the driver, the USB port and the camera.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/classlayer/device_extension.h"
#include "host/camera_host.h"
#include "host/command.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage = "idle [--stay SECONDS] [--timeout SECONDS]";

struct IdleOptions {
    double stay = 2;      // how long the camera is left suspended before it is used again
    double timeout = 10;  // how long to wait for each change
};

bool ParseSeconds(const std::string& text, double* value) {
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || parsed < 0 || parsed > 3600) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseIdleArgs(const std::vector<std::string>& args, IdleOptions* options, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        double* target = arg == "--stay" ? &options->stay : arg == "--timeout" ? &options->timeout : nullptr;
        if (target == nullptr) {
            *error = "idle: unknown argument '" + arg + "' (usage: tovacam " + kUsage + ")";
            return false;
        }
        if (i + 1 == args.size() || !ParseSeconds(args[i + 1], target)) {
            *error = "idle: " + arg + " needs a number of seconds from 0 to 3600";
            return false;
        }
        ++i;
    }
    return true;
}

class IdleReport {
public:
    explicit IdleReport(CameraHost& host) : host_(host), start_(Clock::now()) {
        std::printf("  %-8s %-7s %-10s %-8s\n", "time", "driver", "port", "camera");
    }

    bool Suspended() {
        return PowerState() == PowerDeviceD2 && host_.bus().Suspended() && host_.camera().Suspended();
    }
    bool Awake() {
        return PowerState() == PowerDeviceD0 && !host_.bus().Suspended() && !host_.camera().Suspended();
    }

    void Line(const char* what) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string driver = "D";  // appended: GCC 12 warns falsely on "literal" + string
        driver += std::to_string(PowerState() - 1);
        std::printf("  %5.2f s  %-7s %-10s %-8s %s\n", seconds, driver.c_str(),
                    host_.bus().Suspended() ? "suspended" : "active",
                    host_.camera().Suspended() ? "silent" : "awake", what);
        std::fflush(stdout);
    }

    // Polls until `reached` holds or `limit` seconds pass.
    template <class Predicate>
    bool WaitFor(Predicate reached, double limit) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
        while (!reached()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    ULONG PowerState() const { return __atomic_load_n(&host_.driver().CurrentPowerState, __ATOMIC_ACQUIRE); }

    CameraHost& host_;
    Clock::time_point start_;
};

// Tells the driver whether the camera is idle, then waits for the camera to suspend or to wake.
int Announce(CameraHost& host, IdleReport& report, bool idle, double timeout, const char* reached) {
    const NTSTATUS status = host.adapter().NotifyIdle(idle ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        return Fail("idle: the driver refused the notice: " + StatusText(status));
    }
    if (!report.WaitFor([&] { return idle ? report.Suspended() : report.Awake(); }, timeout)) {
        report.Line(idle ? "still not suspended" : "still suspended");
        return Fail(std::string("idle: the camera did not ") + (idle ? "suspend" : "wake") + " in time");
    }
    report.Line(reached);
    return 0;
}

int Demonstrate(CameraHost& host, const IdleOptions& options) {
    IdleReport report(host);
    report.Line("camera open; the application leaves it idle");
    if (const int failed =
            Announce(host, report, true, options.timeout, "the driver suspended the idle camera")) {
        return failed;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.stay));
    report.Line("the application uses the camera again");
    return Announce(host, report, false, options.timeout, "awake again");
}

int RunIdle(const GlobalOptions& global, const std::vector<std::string>& args) {
    IdleOptions options;
    std::string error;
    if (!ParseIdleArgs(args, &options, &error)) {
        return Fail(error);
    }
    CameraHostOptions hostOptions;
    hostOptions.stateDir = global.stateDir;
    hostOptions.profile = global.profile;
    hostOptions.selectiveSuspend = true;
    std::unique_ptr<CameraHost> host = CameraHost::Open(hostOptions, &error);
    if (!host) {
        return Fail("idle: " + error);
    }
    std::printf("selective suspend on for this run (\"EnableSS\" 1)\n");
    const int result = Demonstrate(*host, options);
    if (!host->Close(&error)) {
        return Fail("idle: " + error);
    }
    return result;
}

TOVA_COMMAND("idle", kUsage, "leave the camera open and idle until it suspends, then wake it", RunIdle);

}  // namespace
}  // namespace host
