// tovacam decode: decodes a JPEG/MJPEG frame into a 24-bit BMP the way the driver decodes camera
// frames: typical Huffman tables preloaded and DHT segments ignored, unless --frame-tables asks for
// the frame's own tables.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/image/image_status.h"
#include "driver/image/jpeg_decoder.h"
#include "host/bmp.h"
#include "host/command.h"

namespace {

// frameTables is set by --frame-tables and switches Decode from the preloaded tables to the
// frame's own DHT segments.
struct DecodeArgs {
    std::string input;
    std::string output;
    bool frameTables = false;
};

bool ParseArgs(const std::vector<std::string>& args, DecodeArgs* parsed, std::string* error) {
    const std::vector<host::FileOption> options = {
        {.names = {"-o", "--output"}, .value = &parsed->output, .what = "a file name"},
        {.names = {"--frame-tables"}, .flag = &parsed->frameTables},
    };
    // ParseFileArgs fills the input from the bare argument and the output and flag from the option
    // list. Both file names are then required.
    if (!host::ParseFileArgs("decode", args, options, &parsed->input, error)) {
        return false;
    }
    if (parsed->input.empty() || parsed->output.empty()) {
        *error = "decode: usage: tovacam decode IN.jpg -o OUT.bmp [--frame-tables]";
        return false;
    }
    return true;
}

// Maps the decoder's lastError to a readable reason. Any code not listed, including success, reads
// "bad frame". Decode appends the numeric code in either case.
std::string Reason(int code) {
    switch (code) {
        case image::kErrUnsupported:
            return "unsupported frame (precision, coding mode, sampling or colour space)";
        case image::kErrStep:
            return "a table is missing or cannot be built";
        case image::kErrTruncated:
            return "the data ends before the picture";
        case image::kErrNoMemory:
            return "out of memory";
        case image::kErrSegmentLength:
            return "a segment length does not match its contents";
        case image::kErrHuffmanTable:
            return "bad Huffman table segment";
        case image::kErrQuantTableNumber:
            return "quantisation table number above 3";
        case image::kErrScanComponentCount:
            return "scan component count outside 1..4";
        case image::kErrFrameComponents:
            return "bad frame components (count, sampling factor or precision)";
        case image::kErrScanComponent:
            return "the scan names a component the frame does not have";
        case image::kErrGreySampling:
            return "single-component frame not sampled 1x1";
        case image::kErrTooLarge:
            return "picture too large";
        default:
            return "bad frame";
    }
}

// Adapts malloc to the decoder's allocation callback. The first parameter is the context pointer,
// which is passed as nullptr here and ignored.
void* Allocate(void*, uint32_t bytes) {
    return std::malloc(bytes);
}

// Adapts free to the release callback, pairing with Allocate.
void Release(void*, void* block) {
    std::free(block);
}

// Because the destructor frees the Huffman tables, each return from Decode releases them, whether
// decoding failed or succeeded.
struct DecoderState {
    image::JpegDecoderState state{};
    ~DecoderState() { image::ReleaseHuffmanTables(&state); }
};

// Decodes into a destination sized from the frame header (a first pass with no room reads the size),
// left uninitialised: the decoder writes every row. The rows are the decoder's, padded to 4 bytes.
int Decode(const host::FileBytes& jpeg, bool frameTables, std::unique_ptr<uint8_t[]>* pixels,
           host::BgrRows* rows, std::string* error) {
    auto decoder = std::make_unique<DecoderState>();
    image::JpegDecoderState* state = &decoder->state;
    // The memory callbacks are installed before the tables are loaded or any frame is decoded, so
    // every decoder allocation goes through malloc and free.
    image::SetJpegDecoderMemory(state, image::JpegDecoderMemory{&Allocate, &Release, nullptr});
    // With --frame-tables no tables are preloaded, so the frame's own DHT segments must supply
    // them, or decoding fails.
    if (!frameTables && image::LoadStandardHuffmanTables(state) != image::kOk) {
        *error = "cannot build the Huffman tables";
        return 1;
    }
    // The cast cannot overflow, because RunDecode refuses files larger than INT32_MAX before
    // calling Decode.
    const int32_t length = static_cast<int32_t>(jpeg.size());
    uint8_t probe = 0;
    int32_t width = 0, height = 0;
    // The first pass gets a one-byte destination with a capacity of 0. A frame whose header parses
    // then fails with kErrTooLarge and leaves frameWidth and frameHeight set.
    int rc = image::DecodeMjpegFrame(length, jpeg.data(), &probe, 0, &width, &height, 1, state);
    // Only the "too large" failure leads to a second pass. Any other error from the probe goes
    // straight to the error message.
    if (rc != 0 && state->lastError == image::kErrTooLarge) {
        // The destination size comes from the header dimensions the probe recorded, not from the
        // width and height outputs.
        const uint32_t bytes = image::JpegDecodedSize(state->frameWidth, state->frameHeight);
        pixels->reset(new uint8_t[bytes]);
        rc = image::DecodeMjpegFrame(length, jpeg.data(), pixels->get(), bytes, &width, &height, 1, state);
    }
    if (rc != 0) {
        *error = "not decoded: " + Reason(state->lastError) + " (" + std::to_string(state->lastError) + ")";
        return 1;
    }
    *rows = {pixels->get(), state->outStride, width, height};
    return 0;
}

int RunDecode(const host::GlobalOptions& options, const std::vector<std::string>& args) {
    DecodeArgs parsed;
    std::string error;
    if (!ParseArgs(args, &parsed, &error)) {
        return host::Fail(error);
    }
    host::FileBytes jpeg;
    if (!jpeg.Open(parsed.input, &error)) {
        return host::Fail(error);
    }
    // An empty file is refused before decoding. A file over INT32_MAX is also refused, because it
    // cannot be passed as the decoder's int32_t length.
    if (jpeg.size() == 0 || jpeg.size() > INT32_MAX) {
        return host::Fail(parsed.input + ": not decoded: empty or oversized file");
    }
    // pixels owns the buffer that rows points into. Both stay in scope until WriteBmpFile has
    // finished.
    std::unique_ptr<uint8_t[]> pixels;
    host::BgrRows rows;
    if (Decode(jpeg, parsed.frameTables, &pixels, &rows, &error) != 0) {
        return host::Fail(parsed.input + ": " + error);
    }
    if (!host::WriteBmpFile(parsed.output, rows, &error)) {
        return host::Fail(error);
    }
    if (options.verbose) {
        std::printf("%s: %dx%d\n", parsed.output.c_str(), rows.width, rows.height);
    }
    return 0;
}

TOVA_COMMAND("decode", "IN.jpg -o OUT.bmp [--frame-tables]",
             "decode a JPEG frame as the driver decodes MJPEG", RunDecode);

}  // namespace
