#include "host/bmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    Put16(out, at, v & 0xFFFF);
    Put16(out, at + 2, v >> 16);
}

uint32_t Get16(const std::vector<uint8_t>& in, size_t at) {
    return in[at] | (in[at + 1] << 8);
}

uint32_t Get32(const std::vector<uint8_t>& in, size_t at) {
    return Get16(in, at) | (Get16(in, at + 2) << 16);
}

constexpr size_t kHeaderSize = 54;
constexpr int kMaxSide = 32768;

}  // namespace

std::vector<uint8_t> EncodeBmp(const BgrPicture& picture) {
    const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
    const size_t stride = (rowBytes + 3) & ~size_t{3};
    const size_t imageSize = stride * static_cast<size_t>(picture.height);
    std::vector<uint8_t> out(kHeaderSize + imageSize, 0);
    out[0] = 'B';
    out[1] = 'M';
    Put32(out, 2, static_cast<uint32_t>(out.size()));
    Put32(out, 10, kHeaderSize);
    Put32(out, 14, 40);
    Put32(out, 18, static_cast<uint32_t>(picture.width));
    Put32(out, 22, static_cast<uint32_t>(picture.height));
    Put16(out, 26, 1);
    Put16(out, 28, 24);
    Put32(out, 34, static_cast<uint32_t>(imageSize));
    Put32(out, 38, 2835);
    Put32(out, 42, 2835);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* src = picture.pixels.data() + static_cast<size_t>(y) * rowBytes;
        uint8_t* dst = out.data() + kHeaderSize + static_cast<size_t>(picture.height - 1 - y) * stride;
        std::memcpy(dst, src, rowBytes);
    }
    return out;
}

bool DecodeBmp(const std::vector<uint8_t>& file, BgrPicture* picture, std::string* error) {
    if (file.size() < kHeaderSize || file[0] != 'B' || file[1] != 'M') {
        *error = "not a BMP file";
        return false;
    }
    const uint32_t offset = Get32(file, 10);
    const uint32_t infoSize = Get32(file, 14);
    const int32_t width = static_cast<int32_t>(Get32(file, 18));
    const int32_t rawHeight = static_cast<int32_t>(Get32(file, 22));
    const uint32_t bits = Get16(file, 28);
    const uint32_t compression = Get32(file, 30);
    if (infoSize < 40 || bits != 24 || compression != 0) {
        *error = "only uncompressed 24-bit BMP files are supported";
        return false;
    }
    const bool topDown = rawHeight < 0;
    const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        *error = "BMP size out of range";
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t stride = (rowBytes + 3) & ~size_t{3};
    if (offset > file.size() || (file.size() - offset) / stride < static_cast<size_t>(height)) {
        *error = "BMP file is truncated";
        return false;
    }
    picture->width = width;
    picture->height = static_cast<int>(height);
    picture->pixels.resize(rowBytes * static_cast<size_t>(height));
    for (int64_t y = 0; y < height; ++y) {
        const int64_t srcRow = topDown ? y : height - 1 - y;
        std::memcpy(picture->pixels.data() + static_cast<size_t>(y) * rowBytes,
                    file.data() + offset + static_cast<size_t>(srcRow) * stride, rowBytes);
    }
    return true;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bytes->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        *error = path + ": read error";
    }
    return ok;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        *error = path + ": write error";
        return false;
    }
    return true;
}

}  // namespace host
