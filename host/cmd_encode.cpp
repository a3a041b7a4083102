// tovacam encode: writes a 24-bit BMP as the JPEG frame the driver would send in its place when it
// re-encodes an edited MJPEG frame (YCbCr 4:2:2, quality 65, "AVI1" APP0, no DHT segment).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/image/image_status.h"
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

// Encodes into `capacity` bytes; returns the encoder's status.
int EncodeInto(const host::BgrPicture& picture, int64_t capacity, std::vector<uint8_t>* jpeg) {
    jpeg->resize(static_cast<size_t>(capacity));
    uint32_t length = 0;
    const int status = image::EncodeJpegPicture(picture.pixels.data(), picture.width, picture.height,
                                                jpeg->data(), static_cast<int32_t>(capacity), &length);
    jpeg->resize(status == image::kOk ? length : 0);
    return status;
}

int RunEncode(const host::GlobalOptions& options, const std::vector<std::string>& args) {
    EncodeArgs parsed;
    std::string error;
    if (!ParseArgs(args, &parsed, &error)) {
        return host::Fail(error);
    }
    std::vector<uint8_t> file;
    host::BgrPicture picture;
    if (!host::ReadFileBytes(parsed.input, &file, &error)) {
        return host::Fail(error);
    }
    if (!host::DecodeBmp(file, &picture, &error)) {
        return host::Fail(parsed.input + ": " + error);
    }
    // The driver gives the encoder two bytes a pixel. A picture that needs more is still written, with
    // room for any frame (a block codes to at most 512 bytes), but the driver would have failed it.
    const int64_t pixels = static_cast<int64_t>(picture.width) * picture.height;
    std::vector<uint8_t> jpeg;
    int status = EncodeInto(picture, pixels * 2, &jpeg);
    if (status == image::kErrOutputFull) {
        const int64_t blocks = (picture.width + 15) / 16 * int64_t{4} * ((picture.height + 7) / 8);
        const int64_t roomy = blocks * 512 + 1024;
        std::fprintf(stderr,
                     "tovacam: note: %s needs more than the driver's %lld bytes; the driver would fail it\n",
                     parsed.input.c_str(), static_cast<long long>(pixels * 2));
        status = roomy <= INT32_MAX ? EncodeInto(picture, roomy, &jpeg) : image::kErrOutputFull;
    }
    if (status != image::kOk) {
        return host::Fail(parsed.input + ": encoding failed (status " + std::to_string(status) + ")");
    }
    if (!host::WriteFileBytes(parsed.output, jpeg, &error)) {
        return host::Fail(error);
    }
    if (options.verbose) {
        std::printf("%s: %dx%d, %zu bytes\n", parsed.output.c_str(), picture.width, picture.height,
                    jpeg.size());
    }
    return 0;
}

TOVA_COMMAND("encode", "IN.bmp -o OUT.jpg", "encode a BMP as the driver re-encodes MJPEG frames", RunEncode);

}  // namespace
