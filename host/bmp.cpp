/*
 * Reads and writes uncompressed 24-bit BMP files, and reads and writes whole files in general.
 * Header builds the fixed 54-byte header used by both writers. EncodeBmp builds a complete file
 * image in memory. WriteBmpFile hands the header, rows and padding straight to writev, so the
 * pixels are not copied into a file image. On the way out, rows are stored bottom-up and padded to
 * a multiple of 4 bytes. ViewBmp checks a file image and describes its rows in place with a signed
 * stride; DecodeBmp copies those rows into a packed top-down picture. FileBytes maps a regular
 * file or falls back to ReadFileBytes, so ViewBmp can work on either.
 */
#include "host/bmp.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

// The 14-byte file header plus the 40-byte info header. This is also the pixel-data offset the
// writers store and the smallest size ViewBmp accepts.
constexpr size_t kHeaderSize = 54;
// The largest width and height ViewBmp accepts, which keeps PaddedRow(width) * height far from
// overflow and lets height fit the int fields of BgrRows.
constexpr int kMaxSide = 32768;

// Little-endian store; any bits of v above the low 16 are dropped by the casts.
void Put16(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out + 2, v >> 16);
}

// Little-endian reads. The caller must keep at + 1 (at + 3 for Get32) inside the buffer, which
// ViewBmp does by first requiring kHeaderSize bytes.
uint32_t Get16(const uint8_t* in, size_t at) {
    return in[at] | (in[at + 1] << 8);
}

uint32_t Get32(const uint8_t* in, size_t at) {
    return Get16(in, at) | (Get16(in, at + 2) << 16);
}

// Rounds 3 * width up to a multiple of 4. Width 5 gives 15 + 3 = 18, masked to 16; width 4 gives
// 12 + 3 = 15, masked to 12.
size_t PaddedRow(int width) {
    return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
}

// The zeroed array leaves compression (offset 30) and the palette counts at 0, meaning
// uncompressed with no palette. Height is stored positive, which tells readers the rows are
// bottom-up, the order both writers use.
std::array<uint8_t, kHeaderSize> Header(int width, int height) {
    const size_t imageSize = PaddedRow(width) * static_cast<size_t>(height);
    std::array<uint8_t, kHeaderSize> h{};
    h[0] = 'B';
    h[1] = 'M';
    // Example: a 5 by 2 picture has stride 16 and 32 bytes of pixels, so the stored file size is
    // 86.
    Put32(&h[2], static_cast<uint32_t>(kHeaderSize + imageSize));
    Put32(&h[10], kHeaderSize);
    // 40 names the standard info header; ViewBmp rejects anything smaller.
    Put32(&h[14], 40);
    Put32(&h[18], static_cast<uint32_t>(width));
    Put32(&h[22], static_cast<uint32_t>(height));
    Put16(&h[26], 1);
    Put16(&h[28], 24);
    Put32(&h[34], static_cast<uint32_t>(imageSize));
    Put32(&h[38], 2835);
    Put32(&h[42], 2835);
    return h;
}

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::string Reason(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

// Writes the pieces in as few calls as the system allows, resuming after short writes.
bool WriteAll(int fd, std::vector<iovec>& pieces) {
    size_t next = 0;
    while (next < pieces.size()) {
        // writev accepts at most IOV_MAX vectors per call, so a long list goes out in batches
        // starting at next.
        const int count = static_cast<int>(std::min<size_t>(pieces.size() - next, IOV_MAX));
        ssize_t written = ::writev(fd, &pieces[next], count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Skips every piece the write fully covered, including zero-length ones. Example: pieces
        // of 54 and 16 bytes with 60 written: the first is skipped (6 left), then the second is
        // advanced by 6 to 10 bytes.
        while (next < pieces.size() && static_cast<size_t>(written) >= pieces[next].iov_len) {
            written -= static_cast<ssize_t>(pieces[next].iov_len);
            ++next;
        }
        if (written > 0) {
            // Advances into a partly written piece by editing the caller's vector, so pieces
            // describe only the unsent rest after the call.
            pieces[next].iov_base = static_cast<uint8_t*>(pieces[next].iov_base) + written;
            pieces[next].iov_len -= static_cast<size_t>(written);
        }
    }
    return true;
}

bool WritePieces(const std::string& path, std::vector<iovec>& pieces, std::string* error) {
    // O_TRUNC replaces any earlier content; the mode is narrowed by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = Reason(path);
        return false;
    }
    const bool written = WriteAll(fd, pieces);
    // The descriptor is closed even after a failed write, and a failing close counts as a write
    // error.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        *error = path + ": write error";
        return false;
    }
    return true;
}

}  // namespace

// The picture's pixels must hold width * height * 3 bytes. The resize zero-fills, so each row's
// padding is zero. Picture row y goes to stored row height - 1 - y; for height 3, row 0 becomes
// the last stored row.
std::vector<uint8_t> EncodeBmp(const BgrPicture& picture) {
    const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
    const size_t stride = PaddedRow(picture.width);
    const auto header = Header(picture.width, picture.height);
    std::vector<uint8_t> out(header.begin(), header.end());
    out.resize(kHeaderSize + stride * static_cast<size_t>(picture.height), 0);
    for (int y = 0; y < picture.height; ++y) {
        const uint8_t* src = picture.pixels.data() + static_cast<size_t>(y) * rowBytes;
        uint8_t* dst = out.data() + kHeaderSize + static_cast<size_t>(picture.height - 1 - y) * stride;
        std::memcpy(dst, src, rowBytes);
    }
    return out;
}

bool ViewBmp(const std::vector<uint8_t>& file, BgrRows* rows, std::string* error) {
    return ViewBmp(file.data(), file.size(), rows, error);
}

// The bytes between the headers and offset are skipped, not read. The returned rows point into
// file, which must outlive them.
bool ViewBmp(const uint8_t* file, size_t size, BgrRows* rows, std::string* error) {
    if (size < kHeaderSize || file[0] != 'B' || file[1] != 'M') {
        *error = "not a BMP file";
        return false;
    }
    const uint32_t offset = Get32(file, 10);
    const uint32_t infoSize = Get32(file, 14);
    const int32_t width = static_cast<int32_t>(Get32(file, 18));
    // Signed: a negative height marks rows stored top-down.
    const int32_t rawHeight = static_cast<int32_t>(Get32(file, 22));
    const uint32_t bits = Get16(file, 28);
    const uint32_t compression = Get32(file, 30);
    // Larger info headers are allowed; their extra fields are ignored, since the pixels are found
    // through offset.
    if (infoSize < 40 || bits != 24 || compression != 0) {
        *error = "only uncompressed 24-bit BMP files are supported";
        return false;
    }
    const bool topDown = rawHeight < 0;
    // Widened before negating, so INT32_MIN becomes a positive value that the range check then
    // rejects.
    const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        *error = "BMP size out of range";
        return false;
    }
    const size_t stride = PaddedRow(width);
    // Dividing avoids overflow in stride * height. Example: width 5 and height 2 need 32 bytes
    // after offset; with 31 bytes, 31 / 16 = 1 < 2, so the file is reported truncated.
    if (offset > size || (size - offset) / stride < static_cast<size_t>(height)) {
        *error = "BMP file is truncated";
        return false;
    }
    const uint8_t* pixels = file + offset;
    rows->width = width;
    rows->height = static_cast<int>(height);
    // For a bottom-up file, top is the last stored row and stride is negative, so top + y * stride
    // moves back through the file as y goes down the picture.
    rows->stride = topDown ? static_cast<ptrdiff_t>(stride) : -static_cast<ptrdiff_t>(stride);
    rows->top = topDown ? pixels : pixels + stride * static_cast<size_t>(height - 1);
    return true;
}

// Only rowBytes of each row are copied, dropping the padding. If ViewBmp fails, picture is left
// untouched.
bool DecodeBmp(const std::vector<uint8_t>& file, BgrPicture* picture, std::string* error) {
    BgrRows rows;
    if (!ViewBmp(file, &rows, error)) {
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(rows.width) * 3;
    picture->width = rows.width;
    picture->height = rows.height;
    picture->pixels.resize(rowBytes * static_cast<size_t>(rows.height));
    for (int y = 0; y < rows.height; ++y) {
        std::memcpy(picture->pixels.data() + static_cast<size_t>(y) * rowBytes, rows.top + y * rows.stride,
                    rowBytes);
    }
    return true;
}

// Rows are sent from i = height - 1 down to 0 so the file is bottom-up, matching Header's positive
// height. When a row is not a multiple of 4 bytes, each row piece is followed by 1 to 3 bytes from
// the shared zero buffer. The header and rows must stay valid until WritePieces returns.
bool WriteBmpFile(const std::string& path, const BgrRows& rows, std::string* error) {
    static const uint8_t kPadding[3] = {};
    auto header = Header(rows.width, rows.height);
    const size_t rowBytes = static_cast<size_t>(rows.width) * 3;
    const size_t padding = PaddedRow(rows.width) - rowBytes;
    std::vector<iovec> pieces;
    pieces.reserve(1 + static_cast<size_t>(rows.height) * (padding != 0 ? 2 : 1));
    pieces.push_back({header.data(), header.size()});
    for (int i = rows.height - 1; i >= 0; --i) {
        pieces.push_back({const_cast<uint8_t*>(rows.top + i * rows.stride), rowBytes});
        if (padding != 0) {
            pieces.push_back({const_cast<uint8_t*>(kPadding), padding});
        }
    }
    return WritePieces(path, pieces, error);
}

// For a regular file, the buffer is sized from st_size and reading stops once it is full. If the
// file shrinks, reading ends at end of file and the vector is trimmed to what was read.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason(path);
        return false;
    }
    struct stat info = {};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    bytes->clear();
    // A regular file is read into a buffer of its size; anything else grows as it comes.
    bytes->resize(sized ? static_cast<size_t>(info.st_size) : 65536);
    size_t have = 0;
    bool ok = true;
    for (;;) {
        // Input that is not a regular file doubles the buffer from 65536 each time it fills. A
        // 200000-byte pipe grows to 131072, then 262144, and is trimmed to 200000.
        if (have == bytes->size()) {
            if (sized) {
                break;
            }
            bytes->resize(bytes->size() * 2);
        }
        const ssize_t n = ::read(fd, bytes->data() + have, bytes->size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // n == 0 is end of file; a negative n other than EINTR is a failure. Either way, the bytes
        // read so far stay in bytes.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes->resize(have);
    if (!ok) {
        *error = path + ": read error";
    }
    return ok;
}

// Only the mapping needs releasing; read_ frees itself.
FileBytes::~FileBytes() {
    if (map_ != nullptr) {
        ::munmap(map_, mapped_);
    }
}

// Empty files, files that are not regular, and a failed mmap all fall back to ReadFileBytes, which
// opens the path again. MAP_POPULATE loads the pages up front, and the mapping stays valid after
// the descriptor is closed.
bool FileBytes::Open(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = Reason(path);
        return false;
    }
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        void* map =
            ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (map != MAP_FAILED) {
            map_ = map;
            mapped_ = static_cast<size_t>(info.st_size);
        }
    }
    ::close(fd);
    return map_ != nullptr || ReadFileBytes(path, &read_, error);
}

// With size 0 the list is empty, so the file is only created or truncated.
bool WriteFileBytes(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
    std::vector<iovec> pieces;
    if (size != 0) {
        pieces.push_back({const_cast<uint8_t*>(data), size});
    }
    return WritePieces(path, pieces, error);
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    return WriteFileBytes(path, bytes.data(), bytes.size(), error);
}

}  // namespace host
