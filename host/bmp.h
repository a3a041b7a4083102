// 24-bit BMP files for the host tools: pictures are held top-down, 3 bytes a pixel in B, G, R order,
// rows packed without gaps.
#pragma once

#include <cstddef>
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

// A 24-bit B, G, R picture where it already lies in memory: its top row, the distance from one row to
// the next one down (negative for rows stored bottom-up, as in a BMP file), packed rows of width * 3.
struct BgrRows {
    const uint8_t* top = nullptr;
    ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
};

// The rows of an uncompressed 24-bit BMP file image, pointing into `file` (no copy is made).
bool ViewBmp(const uint8_t* file, size_t size, BgrRows* rows, std::string* error);
bool ViewBmp(const std::vector<uint8_t>& file, BgrRows* rows, std::string* error);

// A whole file's bytes for reading: a regular file is mapped (no copy, no buffer to fill), anything
// else is read.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool Open(const std::string& path, std::string* error);
    const uint8_t* data() const { return map_ != nullptr ? static_cast<const uint8_t*>(map_) : read_.data(); }
    size_t size() const { return map_ != nullptr ? mapped_ : read_.size(); }

private:
    void* map_ = nullptr;
    size_t mapped_ = 0;
    std::vector<uint8_t> read_;
};

// Writes a BMP file straight from the rows (bottom-up, padded to 4 bytes), gathering them only in the
// system call, so a picture is never copied into a file image first.
bool WriteBmpFile(const std::string& path, const BgrRows& rows, std::string* error);

// Reads a whole file into `bytes`, sized once from the file's length where it has one.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
bool WriteFileBytes(const std::string& path, const uint8_t* data, size_t size, std::string* error);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace host
