/*
 * Wraps a libjpeg-turbo compressor handle that lives as long as the encoder. It encodes planar
 * YCbCr frames as 4:2:2 baseline JPEG into the caller's vector, first sized to the library's
 * worst-case bound. StripHuffmanTables can then rewrite the result, copying every marker segment
 * before the scan except DHT.
 */
#include "virtualcam/mjpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>

namespace virtualcam {

MjpegEncoder::MjpegEncoder() : handle_(tjInitCompress()) {}

MjpegEncoder::~MjpegEncoder() {
    if (handle_ != nullptr) {
        tjDestroy(handle_);
    }
}

bool MjpegEncoder::Encode(const YuvPlanes& planes, int quality, bool omitHuffman, std::vector<uint8_t>& out) {
    if (handle_ == nullptr || planes.width <= 0 || planes.height <= 0) {
        return false;
    }
    // With TJFLAG_NOREALLOC the library writes straight into out's storage, so it must already
    // hold the largest JPEG these dimensions can give; `size` returns the real length.
    const unsigned long bound = tjBufSize(planes.width, planes.height, TJSAMP_422);
    out.resize(bound);
    unsigned char* buffer = out.data();
    unsigned long size = bound;
    const unsigned char* sources[3] = {planes.y.data(), planes.u.data(), planes.v.data()};
    const int strides[3] = {planes.width, planes.chromaWidth(), planes.chromaWidth()};
    const int status =
        tjCompressFromYUVPlanes(handle_, sources, planes.width, strides, planes.height, TJSAMP_422, &buffer,
                                &size, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC | TJFLAG_FASTDCT);
    if (status != 0) {
        out.clear();
        return false;
    }
    out.resize(size);
    // When stripping fails, out keeps the full frame but the call still reports false.
    return !omitHuffman || StripHuffmanTables(out);
}

bool StripHuffmanTables(std::vector<uint8_t>& jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        return false;
    }
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t pos = 2;
    // The segment length counts its own two bytes but not the marker, hence the step of 2 +
    // length; e.g. a DHT at pos 20 with length 0x01A2 (418) ends at 440.
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const uint8_t marker = jpeg[pos + 1];
        if (marker == 0xDA) {
            break;  // the scan and everything after it stay as they are
        }
        const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (length < 2 || pos + 2 + length > jpeg.size()) {
            return false;
        }
        if (marker != 0xC4) {
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
        }
        pos += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos), jpeg.end());
    jpeg.swap(out);
    return true;
}

}  // namespace virtualcam
