// tovacam process: runs the driver's frame pipeline offline on one raw frame with the picture settings
// given, and writes exactly what the application's read buffer would receive.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "host/bmp.h"
#include "host/command.h"
#include "host/frame_lab.h"
#include "host/option_values.h"

namespace {

// Shared by the usage error in ParseArgs and the command registration, so the two always match.
constexpr const char* kUsage =
    "IN --size WxH --output rgb24|yuy2|mjpg [--rotate N] [--hflip] [--vflip] [--zoom Z] [--pan P] "
    "[--tilt T] [--face-zoom 0|1] [--privacy] [--still] [--snapshot] [--bmp] -o OUT";

// The value fields hold the argument text as given. An empty string means the option was not
// given.
struct ProcessArgs {
    std::string input;
    std::string output;
    std::string size, format, rotate, zoom, pan, tilt, faceZoom;
    bool hflip = false, vflip = false, privacy = false, still = false, snapshot = false, bmp = false;
};

// On an unknown name it writes the reason and leaves *output unchanged.
bool ParseOutput(const std::string& text, uint32_t* output, std::string* error) {
    if (text == "rgb24") {
        *output = host::kOutputRgb24;
    } else if (text == "yuy2") {
        *output = host::kOutputYuy2;
    } else if (text == "mjpg") {
        *output = host::kOutputMjpg;
    } else {
        *error = "process: bad --output '" + text + "': expected rgb24, yuy2 or mjpg";
        return false;
    }
    return true;
}

// An option left out keeps the driver's default.
bool ParseOptional(const char* option, const std::string& text, int low, int high, int32_t* value,
                   std::string* error) {
    int parsed = 0;
    // An empty string returns true without touching *value, so the default already in
    // FrameLabSettings stays.
    if (text.empty()) {
        return true;
    }
    if (!host::ParseInteger("process", option, text, low, high, &parsed, error)) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseArgs(const std::vector<std::string>& args, ProcessArgs* p, host::FrameLabSettings* s,
               std::string* error) {
    // Entries with `flag` set take no value. The others consume the next argument, and "-s" is a
    // second spelling of "--size".
    const std::vector<host::FileOption> options = {
        {.names = {"-o", "--out"}, .value = &p->output, .what = "a file name"},
        {.names = {"--size", "-s"}, .value = &p->size},
        {.names = {"--output"}, .value = &p->format, .what = "rgb24, yuy2 or mjpg"},
        {.names = {"--rotate"}, .value = &p->rotate},
        {.names = {"--zoom"}, .value = &p->zoom},
        {.names = {"--pan"}, .value = &p->pan},
        {.names = {"--tilt"}, .value = &p->tilt},
        {.names = {"--face-zoom"}, .value = &p->faceZoom, .what = "0 or 1"},
        {.names = {"--hflip"}, .flag = &p->hflip},
        {.names = {"--vflip"}, .flag = &p->vflip},
        {.names = {"--privacy"}, .flag = &p->privacy},
        {.names = {"--still"}, .flag = &p->still},
        {.names = {"--snapshot"}, .flag = &p->snapshot},
        {.names = {"--bmp"}, .flag = &p->bmp},
    };
    if (!host::ParseFileArgs("process", args, options, &p->input, error)) {
        return false;
    }
    // The input, -o, --size and --output are required. ParseFileArgs does not check for them
    // itself.
    if (p->input.empty() || p->output.empty() || p->size.empty() || p->format.empty()) {
        *error = std::string("process: usage: tovacam process ") + kUsage;
        return false;
    }
    // The checks run in order and stop at the first failure, whose message stays in `error`. The
    // picture settings are range-checked here, e.g. rotation 0 to 7 and pan or tilt from -1000 to
    // 1000.
    if (!host::ParseFrameSize("process", p->size, &s->width, &s->height, error) ||
        !ParseOutput(p->format, &s->output, error) ||
        !ParseOptional("--rotate", p->rotate, 0, 7, &s->rotation, error) ||
        !ParseOptional("--zoom", p->zoom, 0, 1000, &s->zoom, error) ||
        !ParseOptional("--pan", p->pan, -1000, 1000, &s->pan, error) ||
        !ParseOptional("--tilt", p->tilt, -1000, 1000, &s->tilt, error) ||
        !ParseOptional("--face-zoom", p->faceZoom, 0, 1, &s->faceZoom, error)) {
        return false;
    }
    // For every output other than MJPEG the input is a raw YUY2 frame, so an odd width such as 641
    // is refused even for rgb24 output.
    if (s->output != host::kOutputMjpg && s->width % 2 != 0) {
        *error =
            "process: --size " + p->size + ": a YUY2 frame's width is even (two pixels share a U and a V)";
        return false;
    }
    // --bmp is rejected for yuy2 and mjpg output.
    if (p->bmp && s->output != host::kOutputRgb24) {
        *error = "process: --bmp wraps 24-bit output only (--output rgb24)";
        return false;
    }
    // The flags are copied only after every check has passed, so a failed parse leaves them at
    // their defaults.
    s->hflip = p->hflip;
    s->vflip = p->vflip;
    s->privacy = p->privacy;
    s->still = p->still;
    s->snapshot = p->snapshot;
    return true;
}

int RunProcess(const host::GlobalOptions& options, const std::vector<std::string>& args) {
    ProcessArgs parsed;
    host::FrameLabSettings settings;
    std::string error;
    if (!ParseArgs(args, &parsed, &settings, &error)) {
        return host::Fail(error);
    }
    std::vector<uint8_t> raw;
    if (!host::ReadFileBytes(parsed.input, &raw, &error)) {
        return host::Fail(error);
    }
    // Two bytes per pixel, computed in size_t, so 640x480 needs 614400 bytes and large sizes
    // cannot wrap a 32-bit product.
    const size_t rawFrame = static_cast<size_t>(settings.width) * static_cast<size_t>(settings.height) * 2;
    // MJPEG input is compressed and can be any length, so only raw input has its size checked.
    if (settings.output != host::kOutputMjpg && raw.size() != rawFrame) {
        return host::Fail(parsed.input + " holds " + std::to_string(raw.size()) + " bytes, but a " +
                          parsed.size + " YUY2 frame is " + std::to_string(rawFrame) + " bytes");
    }
    // The length is passed on as a uint32_t, so files longer than UINT32_MAX bytes are refused
    // instead of being cut short, and so is an empty file.
    if (raw.empty() || raw.size() > UINT32_MAX) {
        return host::Fail(parsed.input + ": an MJPEG frame of " + std::to_string(raw.size()) + " bytes");
    }
    // With no state folder the path stays empty. That also turns off the snapshot line printed at
    // the end.
    const std::filesystem::path files = options.stateDir.empty()
                                            ? std::filesystem::path()
                                            : std::filesystem::path(options.stateDir) / "files";
    auto lab = host::FrameLab::Create(settings, &error, files);
    if (lab == nullptr) {
        return host::Fail("process: " + error);
    }
    const auto received = static_cast<uint32_t>(raw.size());
    const std::span<const uint8_t> out = lab->Process(raw, received, lab->FrameLength());
    // Three bytes per pixel, so a 640x480 picture is 921600 bytes.
    const size_t picture = static_cast<size_t>(settings.width) * static_cast<size_t>(settings.height) * 3;
    // The BMP writer gets the start of the buffer's last row and a negative stride. For 4x2 RGB24
    // (24 bytes) that is offset 12 and stride -12.
    if (parsed.bmp && out.size() != picture) {
        return host::Fail("process: the driver delivered " + std::to_string(out.size()) + " bytes, not a " +
                          parsed.size + " picture");
    }
    // The 24-bit read buffer already holds a bottom-up bitmap's rows.
    const bool written =
        parsed.bmp ? host::WriteBmpFile(
                         parsed.output,
                         {out.data() + (out.size() - static_cast<size_t>(settings.width) * 3),
                          -static_cast<ptrdiff_t>(settings.width) * 3, settings.width, settings.height},
                         &error)
                   : host::WriteFileBytes(parsed.output, out.data(), out.size(), &error);
    if (!written) {
        return host::Fail(error);
    }
    if (options.verbose) {
        std::printf("%s: %zu bytes\n", parsed.output.c_str(), out.size());
    }
    // The path is printed only when a snapshot file actually exists after processing.
    if (settings.snapshot && !files.empty() && std::filesystem::exists(host::FrameLab::SnapshotPath(files))) {
        std::printf("snapshot: %s\n", host::FrameLab::SnapshotPath(files).c_str());
    }
    return 0;
}

TOVA_COMMAND("process", kUsage, "run the driver's frame pipeline on one raw frame", RunProcess);

}  // namespace
