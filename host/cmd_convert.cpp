// tovacam convert: turns a raw YUY2 frame (as a camera sends it, top row first) into a 24-bit BMP with
// the driver's own conversion, so a frame captured in YUY2 can be looked at as the RGB24 pin shows it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/image/colour_convert.h"
#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "host/bmp.h"
#include "host/command.h"
#include "host/option_values.h"

namespace {

// The same usage text serves the error message in ParseArgs and the command's registration.
constexpr const char* kUsage = "IN.yuy2 --size WxH -o OUT.bmp";

struct ConvertArgs {
    std::string input;
    std::string output;
    std::string size;
    int width = 0;
    int height = 0;
};

// ParseFrameSize fills width and height from the WxH text. The extra check refuses odd widths,
// because the conversion reads pixels in pairs.
bool ParseSize(ConvertArgs* parsed, std::string* error) {
    if (!host::ParseFrameSize("convert", parsed->size, &parsed->width, &parsed->height, error)) {
        return false;
    }
    if (parsed->width % 2 != 0) {
        *error = "convert: --size " + parsed->size +
                 ": a YUY2 frame's width is even (two pixels share a U and a V)";
        return false;
    }
    return true;
}

bool ParseArgs(const std::vector<std::string>& args, ConvertArgs* parsed, std::string* error) {
    const std::vector<host::FileOption> options = {
        {.names = {"-o", "--output"}, .value = &parsed->output, .what = "a file name"},
        {.names = {"--size", "-s"}, .value = &parsed->size},
    };
    if (!host::ParseFileArgs("convert", args, options, &parsed->input, error)) {
        return false;
    }
    // The input, -o and --size are all required. A missing one gives the usage line, not a more
    // specific message.
    if (parsed->input.empty() || parsed->output.empty() || parsed->size.empty()) {
        *error = std::string("convert: usage: tovacam convert ") + kUsage;
        return false;
    }
    return ParseSize(parsed, error);
}

int RunConvert(const host::GlobalOptions& options, const std::vector<std::string>& args) {
    ConvertArgs parsed;
    std::string error;
    if (!ParseArgs(args, &parsed, &error)) {
        return host::Fail(error);
    }
    std::vector<uint8_t> frame;
    if (!host::ReadFileBytes(parsed.input, &frame, &error)) {
        return host::Fail(error);
    }
    // YUY2 holds two bytes per pixel, so a 640x480 frame must be exactly 614400 bytes. The width
    // and height are widened to size_t before multiplying.
    const size_t expected = static_cast<size_t>(parsed.width) * static_cast<size_t>(parsed.height) * 2;
    if (frame.size() != expected) {
        return host::Fail(parsed.input + " holds " + std::to_string(frame.size()) + " bytes, but a " +
                          parsed.size + " YUY2 frame is " + std::to_string(expected) + " bytes");
    }
    host::BgrPicture picture;
    picture.width = parsed.width;
    picture.height = parsed.height;
    // A BGR picture uses three bytes per pixel, which is expected / 2 * 3: 614400 becomes 921600
    // for 640x480.
    picture.pixels.resize(expected / 2 * 3);
    // The CPU dispatch is chosen before the conversion call that depends on it.
    image::SelectDispatchByCpuid();
    const int status =
        image::ConvertYuy2ToBgr(frame.data(), picture.pixels.data(), parsed.width, parsed.height);
    // Any status other than kOk fails the command with the numeric status, and no BMP is written.
    if (status != image::kOk) {
        return host::Fail(parsed.input + ": conversion failed (status " + std::to_string(status) + ")");
    }
    // The rows are tightly packed, so the stride is width * 3 with no padding, and the first row
    // in memory is the top row.
    const host::BgrRows rows = {picture.pixels.data(), static_cast<ptrdiff_t>(parsed.width) * 3, parsed.width,
                                parsed.height};
    if (!host::WriteBmpFile(parsed.output, rows, &error)) {
        return host::Fail(error);
    }
    // Only with --verbose does a successful run print anything.
    if (options.verbose) {
        std::printf("%s: %dx%d, 24-bit BMP\n", parsed.output.c_str(), parsed.width, parsed.height);
    }
    return 0;
}

TOVA_COMMAND("convert", kUsage, "convert a raw YUY2 frame to a BMP as the driver does", RunConvert);

}  // namespace
