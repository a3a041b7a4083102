// tovacam encode: writes a 24-bit BMP as the JPEG frame the driver would send in its place when it
// re-encodes an edited MJPEG frame (YCbCr 4:2:2, quality 65, "AVI1" APP0, no DHT segment).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/image/image_status.h"
#include "driver/image/jpeg_encoder.h"
#include "host/bmp.h"
#include "host/command.h"

namespace {

struct EncodeArgs {
    std::string input;
    std::string output;
};

bool ParseArgs(const std::vector<std::string>& args, EncodeArgs* parsed, std::string* error) {
    const std::vector<host::FileOption> options = {
        {.names = {"-o", "--output"}, .value = &parsed->output, .what = "a file name"},
    };
    if (!host::ParseFileArgs("encode", args, options, &parsed->input, error)) {
        return false;
    }
    if (parsed->input.empty() || parsed->output.empty()) {
        *error = "encode: usage: tovacam encode IN.bmp -o OUT.jpg";
        return false;
    }
    return true;
}

// Encodes the rows where the file holds them into an output buffer of `capacity` bytes, which is left
// uninitialised: the encoder writes only what the frame needs. Returns the encoder's status.
int EncodeInto(const host::BgrRows& rows, int64_t capacity, std::unique_ptr<uint8_t[]>* jpeg,
               uint32_t* length) {
    jpeg->reset(new uint8_t[static_cast<size_t>(capacity)]);
    return image::EncodeJpegRows(rows.top, rows.stride, rows.width, rows.height, jpeg->get(),
                                 static_cast<int32_t>(capacity), length);
}

int RunEncode(const host::GlobalOptions& options, const std::vector<std::string>& args) {
    EncodeArgs parsed;
    std::string error;
    if (!ParseArgs(args, &parsed, &error)) {
        return host::Fail(error);
    }
    host::FileBytes file;
    host::BgrRows rows;
    if (!file.Open(parsed.input, &error)) {
        return host::Fail(error);
    }
    if (!host::ViewBmp(file.data(), file.size(), &rows, &error)) {
        return host::Fail(parsed.input + ": " + error);
    }
    // The driver gives the encoder two bytes a pixel. A picture that needs more is still written, with
    // room for any frame (a block codes to at most 512 bytes), but the driver would have failed it.
    const int64_t pixels = static_cast<int64_t>(rows.width) * rows.height;
    std::unique_ptr<uint8_t[]> jpeg;
    uint32_t length = 0;
    int status = EncodeInto(rows, pixels * 2, &jpeg, &length);
    if (status == image::kErrOutputFull) {
        const int64_t blocks = (rows.width + 15) / 16 * int64_t{4} * ((rows.height + 7) / 8);
        const int64_t roomy = blocks * 512 + 1024;
        std::fprintf(stderr,
                     "tovacam: note: %s needs more than the driver's %lld bytes; the driver would fail it\n",
                     parsed.input.c_str(), static_cast<long long>(pixels * 2));
        status = roomy <= INT32_MAX ? EncodeInto(rows, roomy, &jpeg, &length) : image::kErrOutputFull;
    }
    if (status != image::kOk) {
        return host::Fail(parsed.input + ": encoding failed (status " + std::to_string(status) + ")");
    }
    if (!host::WriteFileBytes(parsed.output, jpeg.get(), length, &error)) {
        return host::Fail(error);
    }
    if (options.verbose) {
        std::printf("%s: %dx%d, %u bytes\n", parsed.output.c_str(), rows.width, rows.height, length);
    }
    return 0;
}

TOVA_COMMAND("encode", "IN.bmp -o OUT.jpg", "encode a BMP as the driver re-encodes MJPEG frames", RunEncode);

}  // namespace
