/*
 * Encodes a BGR picture as one baseline JPEG frame with one interleaved scan: Y at full resolution
 * and Cb, Cr at half width, in MCUs of 16 x 8 pixels. EncodeJpegRows checks its arguments, takes
 * the spin lock over the single driver-wide g_state and runs EncodeLocked. EncodeLocked zeroes the
 * state, builds the tables and picks the kernels in SetUp, writes the frame headers, codes the
 * scan strip by strip and ends with EOI. PutByte checks header bytes against the capacity, and the
 * Huffman coder receives the same capacity.
 */
#include "driver/image/jpeg_encoder.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_enc_kernels.h"
#include "driver/image/jpeg_huffman_encode.h"
#include "driver/image/jpeg_quant.h"
#include "driver/image/jpeg_std_tables.h"
#include "driver/image/picture_mirror.h"

namespace image {
namespace {

// An MCU row is converted and coded in strips of this many pixels, so the work area stays a few
// kilobytes whatever the picture's width.
constexpr int32_t kStripWidth = 256;
// One MCU covers two 8 x 8 luma blocks side by side and one block each of Cb and Cr, which matches
// Y's 2 x 1 sampling.
constexpr int32_t kMcuWidth = 16;
constexpr int32_t kMcuHeight = 8;
constexpr int32_t kMaxSide = 65535;  // the frame header's 16-bit size fields

struct Component {
    uint8_t id;
    uint8_t sampling;  // horizontal factor * 16 + vertical factor
    uint8_t quantTable;
    uint8_t huffmanTable;  // DC and AC table number
    int32_t dcPredictor;
};

struct JpegEncoderState {
    const uint8_t* source;
    int32_t width;
    int32_t height;
    // Bytes from one row to the next, possibly negative. Row offsets are multiplied in 64 bits, so
    // a large picture does not overflow them.
    int64_t stride;
    bool mirror;  // rows are read right to left
    uint8_t* destination;
    int32_t capacity;
    int32_t length;
    int32_t mcusPerRow;
    int32_t mcuRows;
    Component component[3];
    uint8_t quantZigzag[2][64];
    QuantFwdTable quantFwd[2];
    HuffmanEncodeTable huffman[4];  // DC 0, AC 0, DC 1, AC 1: table n's pair starts at 2n
    HuffmanBitWriter writer;
    enc::BgrToYCbCr422Fn convertRow;
    enc::FdctQuantPairFn fdctPair;
    alignas(32) int16_t coefficients[4][64];
    // The converted samples of one strip of one MCU row: 8 lines of up to kStripWidth luma samples
    // and half as many chroma samples. The MCU code reads them with kStripWidth and kStripWidth /
    // 2 as strides.
    alignas(32) uint8_t y[kMcuHeight][kStripWidth];
    alignas(32) uint8_t cb[kMcuHeight][kStripWidth / 2];
    alignas(32) uint8_t cr[kMcuHeight][kStripWidth / 2];
    uint8_t paddedRow[kStripWidth * 3];
};

JpegEncoderState g_state;
int32_t g_stateBusy;      // 1 while a frame owns g_state
bool g_variantsSelected;  // written only under g_stateBusy

// Serialises the frames of every camera over g_state. The holder never blocks and a frame takes
// milliseconds, so a waiting caller spins (at PASSIVE_LEVEL the scheduler still runs the holder).
class StateGuard {
public:
    StateGuard() {
        // Test and test-and-set: the exchange claims the flag with acquire order. After a failed
        // claim, the caller waits on plain loads with pause until the flag clears, then tries
        // again.
        while (__atomic_exchange_n(&g_stateBusy, 1, __ATOMIC_ACQUIRE) != 0) {
            while (__atomic_load_n(&g_stateBusy, __ATOMIC_RELAXED) != 0) {
                __builtin_ia32_pause();
            }
        }
    }
    // The release store makes this frame's writes to g_state and g_variantsSelected visible to the
    // next holder's acquire.
    ~StateGuard() { __atomic_store_n(&g_stateBusy, 0, __ATOMIC_RELEASE); }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
};

// Bounds-checked header bytes: a write at the capacity fails the frame.
bool PutByte(JpegEncoderState& s, uint8_t b) {
    if (s.length >= s.capacity) {
        return false;
    }
    s.destination[s.length++] = b;
    return true;
}

bool Put16(JpegEncoderState& s, uint32_t v) {
    return PutByte(s, static_cast<uint8_t>(v >> 8)) && PutByte(s, static_cast<uint8_t>(v));
}

bool PutBytes(JpegEncoderState& s, const uint8_t* bytes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (!PutByte(s, bytes[i])) {
            return false;
        }
    }
    return true;
}

int SetUp(JpegEncoderState& s) {
    // Both counts round up: a 600 x 479 picture gives 38 MCUs per row and 60 MCU rows.
    s.mcusPerRow = (s.width + kMcuWidth - 1) / kMcuWidth;
    s.mcuRows = (s.height + kMcuHeight - 1) / kMcuHeight;
    // Y samples 2 x 1 with table 0; Cb and Cr 1 x 1 with table 1.
    s.component[0] = {0, 0x21, 0, 0, 0};
    s.component[1] = {1, 0x11, 1, 1, 0};
    s.component[2] = {2, 0x11, 1, 1, 0};
    // The scaled tables are written as the DQT payloads and are also turned into the forward
    // tables the transform kernels quantise with.
    if (QuantTableScale(kStdLuminanceQuant, kJpegEncodeQuality, s.quantZigzag[0]) != kOk ||
        QuantTableScale(kStdChrominanceQuant, kJpegEncodeQuality, s.quantZigzag[1]) != kOk ||
        QuantFwdTableBuild(s.quantZigzag[0], &s.quantFwd[0]) != kOk ||
        QuantFwdTableBuild(s.quantZigzag[1], &s.quantFwd[1]) != kOk) {
        return kErrStep;
    }
    const StdHuffmanTable* tables[4] = {&kStdDcLuminance, &kStdAcLuminance, &kStdDcChrominance,
                                        &kStdAcChrominance};
    for (int i = 0; i < 4; ++i) {
        if (HuffmanEncodeTableBuild(tables[i]->counts, tables[i]->values, tables[i]->valueCount,
                                    &s.huffman[i]) != kOk) {
            return kErrStep;
        }
    }
    // The kernels are chosen here, after EncodeLocked's first call has run SelectDispatchByCpuid.
    s.convertRow = enc::SelectBgrToYCbCr422();
    s.fdctPair = enc::SelectFdctQuantPair();
    return kOk;
}

bool WriteHeaders(JpegEncoderState& s) {
    // The length 0x0021 counts the two length bytes and the 31 bytes after them, so with the
    // marker the segment is 35 bytes; the elements not listed are zero.
    static constexpr uint8_t kApp0[35] = {
        0xFF, 0xE0, 0x00, 0x21, 'A', 'V', 'I', '1', 0x00, 0x01, 0x01, 0x01, 0x00, 0x78, 0x00, 0x78,
        // 19 reserved bytes follow as zeros
    };
    if (!Put16(s, 0xFFD8) || !PutBytes(s, kApp0, sizeof kApp0)) {
        return false;
    }
    for (uint8_t t = 0; t < 2; ++t) {
        // Length 67 covers the two length bytes, one byte holding precision 0 and table number t,
        // and 64 table entries.
        if (!Put16(s, 0xFFDB) || !Put16(s, 67) || !PutByte(s, t) || !PutBytes(s, s.quantZigzag[t], 64)) {
            return false;
        }
    }
    // SOF0 length 17: the length, precision 8, height, width, the component count and three bytes
    // per component.
    if (!Put16(s, 0xFFC0) || !Put16(s, 8 + 3 * 3) || !PutByte(s, 8) ||
        !Put16(s, static_cast<uint32_t>(s.height)) || !Put16(s, static_cast<uint32_t>(s.width)) ||
        !PutByte(s, 3)) {
        return false;
    }
    for (const Component& c : s.component) {
        if (!PutByte(s, c.id) || !PutByte(s, c.sampling) || !PutByte(s, c.quantTable)) {
            return false;
        }
    }
    return true;
}

bool WriteScanHeader(JpegEncoderState& s) {
    if (!Put16(s, 0xFFDA) || !Put16(s, 6 + 2 * 3) || !PutByte(s, 3)) {
        return false;
    }
    for (const Component& c : s.component) {
        if (!PutByte(s, c.id) || !PutByte(s, static_cast<uint8_t>(c.huffmanTable << 4 | c.huffmanTable))) {
            return false;
        }
    }
    // Spectral selection 0 to 63 with no successive approximation, as a sequential scan requires.
    return PutByte(s, 0) && PutByte(s, 63) && PutByte(s, 0);
}

// Converts the 8 rows of one strip to Y and downsampled Cb, Cr. Columns past the picture repeat its
// last pixel and rows past it repeat its last row, which is what the MCU padding asks for.
void LoadStrip(JpegEncoderState& s, int32_t y0, int32_t x0, int32_t stripWidth) {
    // x0 is a multiple of 16 below paddedWidth, and paddedWidth is less than width + 16, so at
    // least one real column remains. At width 600, the strip at 512 has 88 real columns.
    const int32_t realWidth = s.width - x0 < stripWidth ? s.width - x0 : stripWidth;
    for (int32_t r = 0; r < kMcuHeight; ++r) {
        const int32_t row = y0 + r < s.height ? y0 + r : s.height - 1;
        const uint8_t* pixels = s.source + row * s.stride + static_cast<int64_t>(x0) * 3;
        if (s.mirror) {
            // Strip columns x0.. of the mirrored row are source columns width - 1 - x0 downwards.
            const uint8_t* rowStart = s.source + row * s.stride;
            // At width 300 the strip at 256 has 44 real columns, and they are read from source
            // columns 0 to 43.
            ReverseCopyPixels24(rowStart + static_cast<int64_t>(s.width - x0 - realWidth) * 3, s.paddedRow,
                                static_cast<size_t>(realWidth));
            pixels = s.paddedRow;
        }
        if (realWidth < stripWidth) {
            // After mirroring, the pixels are already in paddedRow and need no copy.
            if (pixels != s.paddedRow) {
                __builtin_memcpy(s.paddedRow, pixels, static_cast<uint32_t>(realWidth) * 3);
            }
            for (int32_t x = realWidth; x < stripWidth; ++x) {
                __builtin_memcpy(s.paddedRow + 3 * x, pixels + 3 * (realWidth - 1), 3);
            }
            pixels = s.paddedRow;
        }
        // stripWidth / 2 is exact because stripWidth is always a multiple of 16.
        s.convertRow(pixels, stripWidth / 2, s.y[r], s.cb[r], s.cr[r]);
    }
}

// One MCU: Y left and right blocks, then Cb, then Cr.
int EncodeMcu(JpegEncoderState& s, int32_t mcuInStrip) {
    const uint8_t* luma = &s.y[0][kMcuWidth * mcuInStrip];
    // The two luma blocks start 8 columns apart. The kStripWidth stride steps over the full
    // 256-byte lines of y whatever this strip's width.
    s.fdctPair(luma, luma + 8, kStripWidth, &s.quantFwd[0], s.coefficients[0], s.coefficients[1]);
    s.fdctPair(&s.cb[0][8 * mcuInStrip], &s.cr[0][8 * mcuInStrip], kStripWidth / 2, &s.quantFwd[1],
               s.coefficients[2], s.coefficients[3]);
    // Maps the coefficient blocks to components, so blocks 0 and 1 both use Y's predictor and
    // tables.
    static constexpr int kBlockComponent[4] = {0, 0, 1, 2};
    for (int b = 0; b < 4; ++b) {
        Component& c = s.component[kBlockComponent[b]];
        const int status = HuffmanEncodeBlock(
            s.coefficients[b], &c.dcPredictor, &s.huffman[c.huffmanTable * 2],
            &s.huffman[c.huffmanTable * 2 + 1], &s.writer, s.destination, s.capacity, &s.length);
        if (status != kOk) {
            return status;
        }
    }
    return kOk;
}

int EncodeScan(JpegEncoderState& s) {
    for (Component& c : s.component) {
        // Predictors start from zero at the start of the scan; nothing else in the scan resets
        // them.
        c.dcPredictor = 0;
    }
    HuffmanEncodeStateInit(&s.writer);
    if (!WriteScanHeader(s)) {
        return kErrOutputFull;
    }
    const int32_t paddedWidth = s.mcusPerRow * kMcuWidth;
    for (int32_t row = 0; row < s.mcuRows; ++row) {
        for (int32_t x0 = 0; x0 < paddedWidth; x0 += kStripWidth) {
            // Width 600 pads to 608 and gives strips of 256, 256 and 96 pixels; the last strip
            // holds 6 MCUs.
            const int32_t stripWidth = paddedWidth - x0 < kStripWidth ? paddedWidth - x0 : kStripWidth;
            LoadStrip(s, row * kMcuHeight, x0, stripWidth);
            for (int32_t m = 0; m < stripWidth / kMcuWidth; ++m) {
                const int status = EncodeMcu(s, m);
                if (status != kOk) {
                    return status;
                }
            }
        }
    }
    // A call with no block or tables is made once, after the last MCU, and its status becomes the
    // scan's result.
    return HuffmanEncodeBlock(nullptr, nullptr, nullptr, nullptr, &s.writer, s.destination, s.capacity,
                              &s.length);
}

int EncodeLocked(const uint8_t* bgr, int64_t stride, bool mirror, int32_t width, int32_t height,
                 uint8_t* destination, int32_t capacity, uint32_t* length) {
    // Runs once for the driver, under the lock and before SetUp selects the kernels.
    if (!g_variantsSelected) {
        SelectDispatchByCpuid();
        g_variantsSelected = true;
    }
    JpegEncoderState& s = g_state;
    // Zeroing clears the writer, the predictors and the length left by the previous frame.
    __builtin_memset(&s, 0, sizeof s);
    s.source = bgr;
    s.width = width;
    s.height = height;
    s.stride = stride;
    s.mirror = mirror;
    s.destination = destination;
    s.capacity = capacity;
    int status = SetUp(s);
    if (status != kOk) {
        return status;
    }
    if (!WriteHeaders(s)) {
        return kErrOutputFull;
    }
    status = EncodeScan(s);
    if (status != kOk) {
        // Only a full output keeps its own code; any other scan failure becomes kErrStep.
        return status == kErrOutputFull ? kErrOutputFull : kErrStep;
    }
    // The EOI marker is the frame's last two bytes, and *length is stored only after it fits.
    if (!Put16(s, 0xFFD9)) {
        return kErrOutputFull;
    }
    *length = static_cast<uint32_t>(s.length);
    return kOk;
}

}  // namespace

int EncodeJpegRows(const uint8_t* top, int64_t stride, int32_t width, int32_t height, uint8_t* destination,
                   int32_t capacity, uint32_t* length, bool mirror) {
    if (top == nullptr || destination == nullptr || length == nullptr) {
        return kErrNullPointer;
    }
    if (capacity <= 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return kErrBadLength;
    }
    const int64_t rowBytes = static_cast<int64_t>(width) * 3;
    // Only the magnitude counts: at width 10, a stride of 30 or -30 passes and a stride of 20 or
    // -20 is refused.
    if (stride < rowBytes && -stride < rowBytes) {
        return kErrBadStride;
    }
    // The arguments are checked before the lock is taken, so a rejected call never waits. The
    // guard releases the lock when this returns.
    StateGuard guard;
    return EncodeLocked(top, stride, mirror, width, height, destination, capacity, length);
}

int EncodeJpegPicture(const uint8_t* bgr, int32_t width, int32_t height, uint8_t* destination,
                      int32_t capacity, uint32_t* length) {
    return EncodeJpegRows(bgr, static_cast<int64_t>(width) * 3, width, height, destination, capacity, length);
}

uint32_t EncodeJpegFrame(const uint8_t* bgr, int32_t, int32_t, uint8_t* destination, int32_t capacity,
                         uint32_t* length, int32_t width, int32_t height, int32_t, int32_t) {
    // Every failing code maps to 1, so the reason for a failure is not passed on.
    return EncodeJpegPicture(bgr, width, height, destination, capacity, length) == kOk ? 0u : 1u;
}

}  // namespace image
