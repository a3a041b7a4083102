// tovacam capture: records the camera through the driver into a file any player opens, or into one
// file a frame; shows progress on a terminal and a summary at the end.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <ksmedia.h>

#include "host/camera_controls.h"
#include "host/camera_host.h"
#include "host/capture.h"
#include "host/command.h"
#include "host/frame_writer.h"

namespace host {
namespace {

struct CaptureOptions {
    std::string format = "YUY2";
    std::string size = "640x480";
    int fps = 30;
    int count = 0;
    double duration = 0;
    bool still = false;
    int pressAt = -1;
    bool unpaced = false;
    std::string output;
    // Controls set before streaming: --set, then the picture options, which go through the driver's
    // private property set as the property pages send them.
    std::string set;
    std::vector<std::string> picture;
    bool snapshot = false;
    int sleepAt = -1;         // frame at which the system sleeps, -1 for never
    double sleepSeconds = 1;  // how long it sleeps
};

// "N" or "N:SECONDS": a frame number of at least 1 and a sleep of up to an hour.
bool ParseSleepAt(const std::string& text, int* frame, double* seconds) {
    int n = 0;
    double s = *seconds;
    int used = 0;
    if (std::sscanf(text.c_str(), "%d%n", &n, &used) != 1 || n < 1) {
        return false;
    }
    if (text[used] == ':') {
        int more = 0;
        if (std::sscanf(text.c_str() + used + 1, "%lf%n", &s, &more) != 1 || s < 0 || s > 3600) {
            return false;
        }
        used += 1 + more;
    }
    if (text[used] != '\0') {
        return false;
    }
    *frame = n;
    *seconds = s;
    return true;
}

// A system sleep as Windows runs it: the power-state callback hears that the system leaves the
// working state, the power manager sets the sleeping state on the camera's stack (the stream class
// turns it into D3), and the way back in reverse order after `seconds`.
bool SleepSystem(CameraHost& host, double seconds, std::string* error) {
    constexpr char16_t kPowerState[] = u"\\Callback\\PowerState";
    void* const stateLock = reinterpret_cast<void*>(PO_CB_SYSTEM_STATE_LOCK);
    PDEVICE_OBJECT fdo = host.adapter().ClassDeviceObject();
    ntsim::NotifyCallback(kPowerState, stateLock, nullptr);
    NTSTATUS status = ntsim::SendSystemPowerIrp(fdo, PowerSystemSleeping3);
    if (!NT_SUCCESS(status)) {
        *error = "the camera refused the sleep: " + StatusText(status);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    status = ntsim::SendSystemPowerIrp(fdo, PowerSystemWorking);
    ntsim::NotifyCallback(kPowerState, stateLock, reinterpret_cast<void*>(1));
    if (!NT_SUCCESS(status)) {
        *error = "the camera did not wake: " + StatusText(status);
        return false;
    }
    return true;
}

// The frames around the sleep and the hole it left in presentation time.
struct SleepTally {
    int framesBefore = -1;  // -1 while the sleep has not happened
    LONGLONG lastTimeBefore = 0;
    LONGLONG firstTimeAfter = -1;
};

bool ParseSize(const std::string& text, int* width, int* height) {
    return std::sscanf(text.c_str(), "%dx%d", width, height) == 2 && *width > 0 && *height > 0;
}

struct Tally {
    int frames = 0;
    LONGLONG drops = 0;
    LONGLONG firstTime = 0;
    LONGLONG lastTime = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    double Fps() const { return frames / std::max(Seconds(), 1e-9); }
    void Add(const CapturedFrame& frame) {
        if (frames == 0) {
            firstTime = frame.presentationTime;
        }
        lastTime = frame.presentationTime;
        drops = frame.dropCount;
        ++frames;
    }
};

// A still comes only for a trigger that reaches the camera while the still pin waits; a trigger that
// meets the very first frame of the stream is lost with that partial frame, so it is given again.
bool NextStill(CameraHost& host, CaptureSession& still, CapturedFrame* frame, std::string* error) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        host.camera().TriggerStill();
        if (still.Ready(std::chrono::milliseconds(500))) {
            return still.Next(frame, std::chrono::milliseconds(0), error);
        }
    }
    *error = "no still came within 10 s";
    return false;
}

std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

bool Done(const CaptureOptions& o, const Tally& tally) {
    if (o.count > 0) {
        return tally.frames >= o.count;
    }
    return tally.Seconds() >= o.duration;
}

int Capture(const GlobalOptions& global, const CaptureOptions& o) {
    CaptureRequest request;
    if (!ParsePixelFormat(o.format, &request.format)) {
        return Fail("unknown format " + o.format + " (MJPG, YUY2 or RGB24)");
    }
    if (!ParseSize(o.size, &request.width, &request.height)) {
        return Fail("a size is WxH, not " + o.size);
    }
    request.fps = o.fps;
    CameraHostOptions hostOptions;
    hostOptions.stateDir = global.stateDir;
    hostOptions.paced = !o.unpaced;
    hostOptions.profile = global.profile;
    std::string error;
    std::unique_ptr<CameraHost> host = CameraHost::Open(hostOptions, &error);
    if (!host) {
        return Fail(error);
    }
    for (const std::string& assignments : {o.set, Join(o.picture)}) {
        if (!assignments.empty() && !ApplyControlAssignments(host->adapter(), assignments, &error)) {
            return Fail(error);
        }
    }
    if (o.snapshot && !RequestSnapshot(host->adapter(), &error)) {
        return Fail(error);
    }
    // The still pin takes its frames from the capture pin, which runs with the same format.
    std::unique_ptr<CaptureSession> capture = CaptureSession::Open(*host, request, &error);
    std::unique_ptr<CaptureSession> still;
    if (capture && o.still) {
        CaptureRequest stillRequest = request;
        stillRequest.pin = 1;
        stillRequest.readsQueued = 1;
        still = CaptureSession::Open(*host, stillRequest, &error);
    }
    if (!capture || (o.still && !still)) {
        return Fail(error);
    }
    CaptureSession& source = o.still ? *still : *capture;
    FrameShape shape{request.format, request.width, request.height, request.fps};
    std::unique_ptr<FrameWriter> writer = MakeFrameWriter(o.output, shape, &error);
    if (!writer || !capture->Run(&error) || (still && !still->Run(&error))) {
        return Fail(error);
    }
    // Subscribed like an application that waits for the camera's still button.
    std::unique_ptr<kssim::EventSubscription> button;
    if (o.pressAt >= 0 &&
        host->adapter().EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER, &button) !=
            STATUS_SUCCESS) {
        return Fail("the driver offers no still-button event");
    }
    const bool terminal = isatty(fileno(stderr)) != 0;
    Tally tally;
    CapturedFrame frame;
    bool ok = true;
    SleepTally sleep;
    while (ok && !Done(o, tally)) {
        if (tally.frames == o.pressAt) {
            host->camera().PressStillButton();
        }
        if (tally.frames == o.sleepAt && sleep.framesBefore < 0) {
            sleep.framesBefore = tally.frames;
            sleep.lastTimeBefore = tally.lastTime;
            ok = SleepSystem(*host, o.sleepSeconds, &error);
            if (!ok) {
                break;
            }
        }
        ok = o.still ? NextStill(*host, source, &frame, &error)
                     : source.Next(&frame, std::chrono::seconds(10), &error);
        ok = ok && writer->Write(frame, &error);
        if (ok) {
            if (sleep.framesBefore >= 0 && sleep.firstTimeAfter < 0) {
                sleep.firstTimeAfter = frame.presentationTime;
            }
            tally.Add(frame);
        }
        if (terminal) {
            std::fprintf(stderr, "\rframes %d  fps %.1f  drops %lld ", tally.frames, tally.Fps(),
                         (long long)tally.drops);
        }
    }
    if (terminal) {
        std::fprintf(stderr, "\n");
    }
    ULONG buttonEvents = 0;
    if (button) {
        // The event travels from the camera's interrupt pipe on the bus thread; give it its moment.
        button->WaitForSignals(1, std::chrono::seconds(1));
        buttonEvents = button->Signals();
        button.reset();
    }
    std::string closeError;
    if (still) {
        still->Stop(&closeError);
        still.reset();
    }
    capture->Stop(&closeError);
    capture.reset();
    ok = writer->Finish(ok ? &error : &closeError) && ok;
    if (!host->Close(&closeError) && ok) {
        error = closeError;
        ok = false;
    }
    std::printf(
        "%s: %d frames of %s %dx%d, %lld dropped, %.1f fps average, presentation time %.3f s to %.3f s\n",
        o.output.c_str(), tally.frames, PixelFormatName(request.format), request.width, request.height,
        (long long)tally.drops, tally.Fps(), tally.firstTime / 1e7, tally.lastTime / 1e7);
    if (o.pressAt >= 0) {
        std::printf("still-button events: %lu\n", (unsigned long)buttonEvents);
    }
    if (sleep.framesBefore >= 0) {
        const int after = tally.frames - sleep.framesBefore;
        std::printf("sleep of %.1f s at frame %d: %d frames before, %d after", o.sleepSeconds, o.sleepAt,
                    sleep.framesBefore, after);
        if (sleep.firstTimeAfter >= 0) {
            std::printf(", a gap of %.3f s between them",
                        (sleep.firstTimeAfter - sleep.lastTimeBefore) / 1e7);
        }
        std::printf("\n");
    }
    return ok ? 0 : Fail(error);
}

int Run(const GlobalOptions& global, const std::vector<std::string>& args) {
    CaptureOptions o;
    CLI::App app{"Record the camera through the driver", "tovacam capture"};
    app.add_option("--format", o.format, "MJPG, YUY2 or RGB24")->capture_default_str();
    app.add_option("--size", o.size, "picture size WxH")->capture_default_str();
    app.add_option("--fps", o.fps, "frames per second")->capture_default_str()->check(CLI::Range(1, 120));
    auto* count = app.add_option("--count", o.count, "frames to record")->check(CLI::PositiveNumber);
    auto* duration =
        app.add_option("--duration", o.duration, "seconds to record")->check(CLI::PositiveNumber);
    count->excludes(duration);
    app.add_flag("--still", o.still, "record still images from the still pin");
    app.add_option("--press-still-button-at", o.pressAt, "press the camera's still button at frame N");
    app.add_flag("--unpaced", o.unpaced, "run the camera and driver as fast as they go");
    app.add_option("--set", o.set, "set controls first: NAME=VALUE[,NAME=VALUE...], as tovacam controls");
    // Each picture option becomes the control of the same meaning.
    const auto picture = [&](const char* option, const char* control, const char* what) {
        app.add_option_function<long>(
            option,
            [&o, control](long value) { o.picture.push_back(control + ("=" + std::to_string(value))); },
            what);
    };
    const auto pictureFlag = [&](const char* option, const char* control, const char* what) {
        app.add_flag_callback(
            option, [&o, control] { o.picture.push_back(std::string(control) + "=1"); }, what);
    };
    picture("--rotate", "rotate", "quarter turns clockwise: 0 to 3");
    pictureFlag("--hflip", "horizontal_flip", "mirror the picture");
    pictureFlag("--vflip", "vertical_flip", "turn the picture upside down");
    picture("--zoom", "zoom", "digital zoom in tenths (10 is none)");
    picture("--pan", "pan", "pan of the zoom window, in sixteenths of the free margin");
    picture("--tilt", "tilt", "tilt of the zoom window, in sixteenths of the free margin");
    pictureFlag("--privacy", "privacy", "replace the picture by the privacy picture");
    app.add_flag("--snapshot", o.snapshot, "save the next 24-bit or re-encoded frame as the snapshot bitmap");
    std::string sleepAt;
    app.add_option("--sleep-at", sleepAt, "the system sleeps at frame N and resumes SECONDS later (1)")
        ->type_name("N[:SECONDS]");
    app.add_option("-o,--output", o.output, "OUT.avi, OUT.mkv, OUT.mjpeg, OUT.yuv or frame%03d.jpg/.bmp")
        ->required();
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (o.count == 0 && o.duration == 0) {
        o.count = 30;
    }
    if (!sleepAt.empty() && !ParseSleepAt(sleepAt, &o.sleepAt, &o.sleepSeconds)) {
        return Fail("--sleep-at takes N[:SECONDS]: a frame from 1 and up to 3600 seconds, not " + sleepAt);
    }
    return Capture(global, o);
}

TOVA_COMMAND("capture",
             "[--format F] [--size WxH] [--fps N] [--count N|--duration S] [--set NAME=VALUE,...] "
             "[--rotate N] [--hflip] [--vflip] [--zoom Z] [--pan P] [--tilt T] [--privacy] [--snapshot] "
             "[--press-still-button-at N] [--sleep-at N[:S]] -o OUT",
             "record the camera to a file", Run);

}  // namespace
}  // namespace host
