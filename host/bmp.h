// 24-bit BMP files for the host tools: pictures are held top-down, 3 bytes a pixel in B, G, R order,
// rows packed without gaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct BgrPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3, top-down
};

// Encodes a picture as a BMP file image (bottom-up rows, padded to 4 bytes).
std::vector<uint8_t> EncodeBmp(const BgrPicture& picture);

// Decodes an uncompressed 24-bit BMP; returns false with a reason for anything else.
bool DecodeBmp(const std::vector<uint8_t>& file, BgrPicture* picture, std::string* error);

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace host
