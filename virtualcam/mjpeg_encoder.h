// MJPEG frames as a webcam sends them: baseline JPEG, 4:2:2, from the camera's YCbCr planes.
#pragma once

#include <cstdint>
#include <vector>

#include "virtualcam/picture.h"

namespace virtualcam {

class MjpegEncoder {
public:
    MjpegEncoder();
    ~MjpegEncoder();
    MjpegEncoder(const MjpegEncoder&) = delete;
    MjpegEncoder& operator=(const MjpegEncoder&) = delete;

    // Encodes at `quality` (1..100); with `omitHuffman` the DHT segments are left out, as many webcams
    // do (the decoder then uses the standard tables, which are the ones the encoder used). False when
    // the library fails.
    bool Encode(const YuvPlanes& planes, int quality, bool omitHuffman, std::vector<uint8_t>& out);

private:
    void* handle_ = nullptr;
};

// Removes the DHT segments before the first scan; false when the stream is not a JPEG.
bool StripHuffmanTables(std::vector<uint8_t>& jpeg);

}  // namespace virtualcam
