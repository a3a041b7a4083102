/*
 * Checks the encoder's building blocks one at a time and then the whole frame: colour conversion,
 * 2:1 downsampling, quantisation tables, the forward transform, the Huffman block coder and
 * EncodeJpegPicture/EncodeJpegRows. Tests that cover several processor variants go through
 * ForEachVariant, which switches the shared dispatch index and restores it afterwards. Index 0 is
 * always run first and serves as the baseline the other variants must match byte for byte. Whole
 * frames are checked against a hand-built header, decoded by TurboJPEG for size and PSNR, and
 * their quantised blocks are read back through a TurboJPEG filter and compared with the
 * primitives' output.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_color_encode.h"
#include "driver/image/jpeg_downsample.h"
#include "driver/image/jpeg_enc_kernels.h"
#include "driver/image/jpeg_enc_pictures.h"
#include "driver/image/jpeg_encoder.h"
#include "driver/image/jpeg_fdct.h"
#include "driver/image/jpeg_huffman_encode.h"
#include "driver/image/jpeg_quant.h"
#include "driver/image/jpeg_std_tables.h"

namespace image {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs `body` once under each dispatch index this processor supports, restoring the index after.
template <typename Body>
void ForEachVariant(Body body) {
    // The index is saved before the loop and put back after it, so later tests run under the
    // dispatch that was chosen before. An ASSERT inside `body` only returns from the lambda, so
    // the loop still reaches the restore.
    const int32_t saved = DispatchIndex();
    // The bound is inclusive and the loop starts at 0. Callers rely on index 0 running first to
    // record their expected output.
    for (int32_t index = 0; index <= MaxSupportedDispatchIndex(); ++index) {
        ForceDispatchIndex(index);
        // The trace lives for one iteration, so every failure message names the variant it came
        // from.
        SCOPED_TRACE("dispatch index " + std::to_string(index));
        body(index);
    }
    ForceDispatchIndex(saved);
}

// Each byte is the low 8 bits of one generator draw, so a fixed seed always gives the same buffer.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& v : b) {
        v = static_cast<uint8_t>(rng());
    }
    return b;
}

// The output holds the raw picture size plus 2048 bytes (921600 + 2048 for 640x480). A failure is
// only recorded as an EXPECT, so the calling test goes on running.
Bytes EncodeOrDie(const Bytes& bgr, int width, int height) {
    Bytes out(static_cast<size_t>(width) * height * 3 + 2048);
    uint32_t length = 0;
    const int status =
        EncodeJpegPicture(bgr.data(), width, height, out.data(), static_cast<int32_t>(out.size()), &length);
    EXPECT_EQ(status, kOk);
    // On success the vector is trimmed to the frame length. On failure it is emptied, so any
    // comparison with it then fails visibly.
    out.resize(status == kOk ? length : 0);
    return out;
}

// ---- Colour conversion and downsampling ----

TEST(JpegColourEncode, ConvertsByTheJfifFormulasInEveryVariant) {
    // Each case is one BGR pixel with its expected Y, Cb, Cr. For red (0,0,255): Y = 0.299*255 =
    // 76.2 → 76, Cb = 128 - 0.1687*255 = 85.0 → 85, Cr = 128 + 0.5*255 = 255.5, which ends at the
    // top value 255. Green gives Cb = 128 - 0.3313*255 = 43.5 → 44.
    struct Case {
        uint8_t b, g, r, y, cb, cr;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 128, 128},   {255, 255, 255, 255, 128, 128}, {0, 0, 255, 76, 85, 255},
        {0, 255, 0, 150, 44, 21}, {255, 0, 0, 29, 255, 107},      {10, 200, 90, 145, 52, 88},
    };
    // 37 pixels, so the cases fall both in the vector bodies and in the tails.
    constexpr int kPixels = 37;
    // The six cases repeat every six pixels. 37 = 6*6 + 1, so the last pixel is the first case
    // again.
    Bytes bgr(kPixels * 3);
    for (int i = 0; i < kPixels; ++i) {
        const Case& c = cases[i % 6];
        bgr[3 * i] = c.b, bgr[3 * i + 1] = c.g, bgr[3 * i + 2] = c.r;
    }
    // The index is not used because every variant must reproduce the same table.
    ForEachVariant([&](int32_t) {
        Bytes y(kPixels), cb(kPixels), cr(kPixels);
        ASSERT_EQ(BgrToYCbCr(bgr.data(), kPixels, y.data(), cb.data(), cr.data()), kOk);
        for (int i = 0; i < kPixels; ++i) {
            const Case& c = cases[i % 6];
            EXPECT_EQ(y[i], c.y) << "pixel " << i;
            EXPECT_EQ(cb[i], c.cb) << "pixel " << i;
            EXPECT_EQ(cr[i], c.cr) << "pixel " << i;
        }
    });
}

// The expected values 1 then 2 from equal pair sums of 3 show a rounding bias that alternates
// along the row: (3 + 0) >> 1 = 1, then (3 + 1) >> 1 = 2.
TEST(JpegDownsample, AlternatingRoundingAndFlatAreas) {
    ForEachVariant([](int32_t) {
        const uint8_t row[4] = {1, 2, 1, 2};
        uint8_t out[2] = {};
        ASSERT_EQ(DownsampleRowH2V1(row, 2, out), kOk);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 2);
        ASSERT_EQ(DownsampleRowsH2V2(row, row, 2, out), kOk);  // sums of 6: (6 + 1) >> 2, (6 + 2) >> 2
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 2);
        // Flat rows must come back unchanged. At 255 the biased sums still round back into range,
        // e.g. (4*255 + 2) >> 2 = 255.
        for (int value : {0, 1, 127, 254, 255}) {
            const Bytes flat(160, static_cast<uint8_t>(value));
            // 160 input samples make 80 pairs. The two-row form is given the same row twice, so
            // its average is that of a flat area.
            Bytes half(80);
            ASSERT_EQ(DownsampleRowH2V1(flat.data(), 80, half.data()), kOk);
            EXPECT_EQ(half, Bytes(80, static_cast<uint8_t>(value)));
            ASSERT_EQ(DownsampleRowsH2V2(flat.data(), flat.data(), 80, half.data()), kOk);
            EXPECT_EQ(half, Bytes(80, static_cast<uint8_t>(value)));
        }
    });
}

// There are 60 trials of 1 to 150 pairs, so row lengths run over even counts from 2 to 300 pixels.
TEST(JpegColourEncode, VariantsAndTheFused422RowAgreeOnRandomRows) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        const int pairs = 1 + static_cast<int>(rng() % 150);
        const int pixels = 2 * pairs;
        const Bytes bgr = RandomBytes(rng, pixels * 3);
        // A random second row, used only as the lower row of the 2x2 averaging.
        const Bytes second = RandomBytes(rng, pixels);
        // Holds index 0's six outputs for the current trial. It is declared outside the lambda so
        // that it survives across variants.
        Bytes want[6];
        ForEachVariant([&](int32_t index) {
            Bytes y(pixels), cb(pixels), cr(pixels), fy(pixels), fcb(pairs), fcr(pairs), h1(pairs), h2(pairs);
            ASSERT_EQ(BgrToYCbCr(bgr.data(), pixels, y.data(), cb.data(), cr.data()), kOk);
            ASSERT_EQ(BgrToYCbCr422Row(bgr.data(), pairs, fy.data(), fcb.data(), fcr.data()), kOk);
            ASSERT_EQ(DownsampleRowH2V1(cb.data(), pairs, h1.data()), kOk);
            // Averages the converted Cb row (top) with the random row (bottom). Its result is only
            // compared across variants.
            ASSERT_EQ(DownsampleRowsH2V2(cb.data(), second.data(), pairs, h2.data()), kOk);
            // The fused row is the conversion followed by the 2:1 downsampling.
            EXPECT_EQ(fy, y);
            EXPECT_EQ(fcb, h1);
            Bytes crHalf(pairs);
            ASSERT_EQ(DownsampleRowH2V1(cr.data(), pairs, crHalf.data()), kOk);
            EXPECT_EQ(fcr, crHalf);
            // The order is Y, Cb, Cr at full width, then the fused Cb, the two-row average and the
            // fused Cr.
            const Bytes got[6] = {y, cb, cr, fcb, h2, fcr};
            for (int k = 0; k < 6; ++k) {
                // This depends on ForEachVariant running index 0 before any other.
                if (index == 0) {
                    want[k] = got[k];
                } else {
                    EXPECT_EQ(got[k], want[k]) << "output " << k << ", " << pairs << " pairs";
                }
            }
        });
    }
}

// Every call is made while the array is being built, with zeroed buffers, so each case checks that
// the argument is rejected before any work is done. `b` serves as any byte buffer, and its zeros
// also make the first quantisation step 0.
TEST(JpegEncodePrimitives, RejectBadArguments) {
    uint8_t b[256] = {};
    int16_t coef[64] = {};
    QuantFwdTable quant{};
    HuffmanEncodeTable table{};
    HuffmanBitWriter writer{};
    int32_t pred = 0, pos = 0;
    // One code of length 1 and none of the other lengths: a set that declares exactly one symbol.
    // Passing 2 values with it is the count mismatch.
    const uint8_t counts[16] = {1};
    const struct {
        const char* what;
        int got, want;
    } cases[] = {
        {"convert null", BgrToYCbCr(nullptr, 1, b, b, b), kErrNullPointer},
        {"convert empty", BgrToYCbCr(b, 0, b, b, b), kErrBadLength},
        {"fused null", BgrToYCbCr422Row(b, 1, b, nullptr, b), kErrNullPointer},
        {"fused empty", BgrToYCbCr422Row(b, -1, b, b, b), kErrBadLength},
        {"h2v1 null", DownsampleRowH2V1(nullptr, 1, b), kErrNullPointer},
        {"h2v1 empty", DownsampleRowH2V1(b, 0, b), kErrBadLength},
        {"h2v2 null", DownsampleRowsH2V2(b, nullptr, 1, b), kErrNullPointer},
        {"h2v2 empty", DownsampleRowsH2V2(b, b, 0, b), kErrBadLength},
        {"fdct null", ForwardDctQuant8x8(b, 8, nullptr, coef), kErrNullPointer},
        {"fdct stride", ForwardDctQuant8x8(b, 7, &quant, coef), kErrBadStride},
        {"scale null", QuantTableScale(nullptr, 65, b), kErrNullPointer},
        {"scale quality 0", QuantTableScale(b, 0, b), kErrBadLength},
        {"scale quality 101", QuantTableScale(b, 101, b), kErrBadLength},
        {"reciprocal of a zero step", QuantFwdTableBuild(b, &quant), kErrBadLength},
        {"huffman build null", HuffmanEncodeTableBuild(counts, nullptr, 1, &table), kErrNullPointer},
        {"huffman count mismatch", HuffmanEncodeTableBuild(counts, b, 2, &table), kErrBadLength},
        {"writer null", HuffmanEncodeStateInit(nullptr), kErrNullPointer},
        {"block no output", HuffmanEncodeBlock(coef, &pred, &table, &table, &writer, nullptr, 8, &pos),
         kErrNullPointer},
        {"block no table", HuffmanEncodeBlock(coef, &pred, nullptr, &table, &writer, b, 8, &pos),
         kErrNullPointer},
        {"block no capacity", HuffmanEncodeBlock(coef, &pred, &table, &table, &writer, b, 0, &pos),
         kErrBadLength},
    };
    // Each result is compared with its expected status, labelled with the case name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

// ---- Quantisation tables ----

TEST(JpegQuant, ScalesByQualityAndClamps) {
    // These follow the usual quality scaling: below 50 the scale is 5000 / quality, otherwise 200
    // - 2 * quality, and each step becomes (step * scale + 50) / 100 clamped to 1..255. At quality
    // 65 the scale is 70, so 99 gives 6980 / 100 = 69.
    const struct {
        uint8_t value;
        int32_t quality;
        uint8_t want;
    } cases[] = {
        {99, 65, 69},   // (70 * 99 + 50) / 100
        {16, 65, 11},   // the first luminance step of a quality-65 frame
        {16, 10, 80},   // scale 500
        {255, 1, 255},  // scale 5000 clamps at 255
        {16, 100, 1},   // scale 0 clamps at 1
        {1, 50, 1},
    };
    for (const auto& c : cases) {
        uint8_t in[64], out[64];
        // All 64 entries hold the same value, so checking only the last entry does not depend on
        // coefficient order.
        std::memset(in, c.value, sizeof in);
        ASSERT_EQ(QuantTableScale(in, c.quality, out), kOk);
        EXPECT_EQ(out[63], c.want) << int(c.value) << " at quality " << c.quality;
    }
}

// Steps 1..64 are given in zigzag order, and each reciprocal must land at its natural-order index.
TEST(JpegQuant, ReciprocalsAreInNaturalOrder) {
    uint8_t steps[64];
    for (int k = 0; k < 64; ++k) {
        steps[k] = static_cast<uint8_t>(k + 1);
    }
    QuantFwdTable table;
    ASSERT_EQ(QuantFwdTableBuild(steps, &table), kOk);
    for (int k = 0; k < 64; ++k) {
        const int step = k + 1;
        // The reciprocal is 2^15 / step rounded to nearest, e.g. step 2 → 16384 and step 3 →
        // (32768 + 1) / 3 = 10923.
        EXPECT_EQ(table.reciprocal[kZigzagToNatural[k]], (32768 + step / 2) / step) << "zigzag " << k;
    }
    EXPECT_EQ(table.reciprocal[8], 10923);  // zigzag position 2 (step 3) is the first of row 1
}

// ---- Forward transform ----

QuantFwdTable TableOf(const uint8_t* zigzag) {
    QuantFwdTable t;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(QuantFwdTableBuild(zigzag, &t), kOk);
    return t;
}

// The T.81 A.3.3 transform in double precision, divided by natural-order steps.
void ReferenceDct(const uint8_t* s, int stride, const uint8_t* zigzagSteps, double* out) {
    // The output is in natural order: out[8v + u], where v is the row frequency and u the column
    // frequency.
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    // Samples are level-shifted by 128 before the transform, as the baseline
                    // encoder does.
                    sum += (s[y * stride + x] - 128.0) * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
                }
            }
            // Together with the division by 4, this is the (1/4)C(u)C(v) scale factor. A flat
            // block then gives DC = 64 * (value - 128) * 0.5 / 4 = 8 * (value - 128).
            const double cu = u == 0 ? M_SQRT1_2 : 1, cv = v == 0 ? M_SQRT1_2 : 1;
            out[8 * v + u] = sum * cu * cv / 4;
        }
    }
    // The steps come in zigzag order, so each one divides the coefficient at its natural position.
    for (int k = 0; k < 64; ++k) {
        out[kZigzagToNatural[k]] /= zigzagSteps[k];
    }
}

// The first case uses unit steps, where the fixed-point error is largest relative to the result.
// The second uses the quality-65 luminance table, which is the one the frame encoder uses.
TEST(JpegFdct, MatchesTheReferenceTransformWithinRounding) {
    uint8_t ones[64], quality65[64];
    std::memset(ones, 1, sizeof ones);
    ASSERT_EQ(QuantTableScale(kStdLuminanceQuant, 65, quality65), kOk);
    // Rounding to nearest leaves 0.5; the fixed-point transform adds a few hundredths of a unit, so
    // only results close to a rounding boundary may land one step off. Unit steps show that most.
    const struct {
        const uint8_t* steps;
        double worstError;
        double exactShare;
    } cases[] = {{ones, 0.56, 0.95}, {quality65, 0.52, 0.995}};
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        const QuantFwdTable table = TableOf(c.steps);
        double worst = 0;
        int exact = 0;
        constexpr int kTrials = 300;
        for (int trial = 0; trial < kTrials; ++trial) {
            // Alternate noise with smooth ramps and a checkerboard of the extremes.
            Bytes block(64);
            for (int i = 0; i < 64; ++i) {
                // Trials cycle through noise, a ramp and a checkerboard. The ramp peaks at 7*30 +
                // 7*5 + 7 = 252, so it never wraps past 255.
                const int kind = trial % 3;
                block[i] = kind == 0   ? static_cast<uint8_t>(rng())
                           : kind == 1 ? static_cast<uint8_t>((i % 8) * 30 + (i / 8) * 5 + rng() % 8)
                                       : static_cast<uint8_t>(((i % 8) + (i / 8)) % 2 ? 255 : 0);
            }
            double want[64];
            int16_t got[64];
            ReferenceDct(block.data(), 8, c.steps, want);
            ASSERT_EQ(ForwardDctQuant8x8(block.data(), 8, &table, got), kOk);
            for (int i = 0; i < 64; ++i) {
                // The worst error is measured against the unrounded reference. `exact` counts
                // results equal to the reference rounded to nearest.
                worst = std::max(worst, std::fabs(got[i] - want[i]));
                exact += got[i] == std::lround(want[i]);
            }
        }
        EXPECT_LT(worst, c.worstError);
        // With 300 trials, 95% is 18240 of the 19200 coefficients, and 99.5% is 19104.
        EXPECT_GT(exact, c.exactShare * kTrials * 64);
    }
    // A flat block has only a DC term: 8 * (value - 128) with unit steps.
    const QuantFwdTable unit = TableOf(ones);
    // The values give DC terms of -1024, 0 and 1016. Every AC term must be exactly zero.
    for (int value : {0, 128, 255}) {
        const Bytes flat(64, static_cast<uint8_t>(value));
        int16_t got[64];
        ASSERT_EQ(ForwardDctQuant8x8(flat.data(), 8, &unit, got), kOk);
        EXPECT_EQ(got[0], 8 * (value - 128));
        for (int i = 1; i < 64; ++i) {
            EXPECT_EQ(got[i], 0);
        }
    }
}

// Even trials use steps 1..4, where rounding matters most; odd trials use steps 1..255. Strides
// from 8 to 31 exercise rows that are not contiguous.
TEST(JpegFdct, VariantsAgreeOnRandomBlocks) {
    std::mt19937 rng(5);
    uint8_t steps[64];
    for (int trial = 0; trial < 200; ++trial) {
        for (auto& s : steps) {
            s = static_cast<uint8_t>(1 + rng() % (trial % 2 ? 255 : 4));
        }
        const QuantFwdTable table = TableOf(steps);
        const int stride = 8 + static_cast<int>(rng() % 24);
        const Bytes a = RandomBytes(rng, 8 * stride), b = RandomBytes(rng, 8 * stride);
        int16_t want[64], wantB[64];
        // The generic routine is the reference that every dispatched variant must match exactly.
        enc::FdctQuantGeneric(a.data(), stride, &table, want);
        enc::FdctQuantGeneric(b.data(), stride, &table, wantB);
        ForEachVariant([&](int32_t index) {
            int16_t got[64], pairA[64], pairB[64];
            ASSERT_EQ(ForwardDctQuant8x8(a.data(), stride, &table, got), kOk);
            EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
            // The pair routine is called only under dispatch index 2. Each of its two outputs must
            // equal the generic single-block result for its own input.
            if (index == 2) {
                enc::FdctQuantPairAvx2(a.data(), b.data(), stride, &table, pairA, pairB);
                EXPECT_EQ(0, std::memcmp(pairA, want, sizeof want));
                EXPECT_EQ(0, std::memcmp(pairB, wantB, sizeof wantB));
            }
        });
    }
}

// ---- Huffman coding ----

HuffmanEncodeTable BuildStd(const StdHuffmanTable& t) {
    HuffmanEncodeTable table;
    EXPECT_EQ(HuffmanEncodeTableBuild(t.counts, t.values, t.valueCount, &table), kOk);
    return table;
}

// Codes are assigned canonically by length, and a code of all one bits is rejected. Two 1-bit
// codes would need 0 and 1. Three 2-bit codes are 00, 01, 10, after which the 3-bit codes continue
// at 110, 111, and a third one would need 4 bits, so that set is overfull.
TEST(JpegHuffmanEncode, TableBuildRejectsUnusableCodeSets) {
    const struct {
        const char* what;
        // counts[i] is the number of codes of length i + 1. Entries not listed are zero.
        uint8_t counts[16];
        std::vector<uint8_t> values;
        int want;
    } cases[] = {
        {"one 1-bit code", {1}, {5}, kOk},
        {"two 1-bit codes (one all ones)", {2}, {0, 1}, kErrStep},
        {"four 2-bit codes (one all ones)", {0, 4}, {0, 1, 2, 3}, kErrStep},
        {"three 2-bit codes", {0, 3}, {0, 1, 2}, kOk},
        {"overfull after a full length", {0, 3, 3}, {0, 1, 2, 3, 4, 5}, kErrStep},
        {"symbol listed twice", {0, 2}, {7, 7}, kErrStep},
    };
    for (const auto& c : cases) {
        HuffmanEncodeTable table;
        EXPECT_EQ(
            HuffmanEncodeTableBuild(c.counts, c.values.data(), static_cast<int32_t>(c.values.size()), &table),
            c.want)
            << c.what;
    }
}

// Holds the state HuffmanEncodeBlock carries from one call to the next: the previous DC value, the
// pending bits in `writer`, and the write position. `out` is prefilled with 0xA5, and `capacity`
// can be set below its size to exercise the bounded path. Tests assign `dc` and `ac` before the
// first Encode.
struct BlockCoder {
    HuffmanEncodeTable dc, ac;
    HuffmanBitWriter writer{};
    int32_t predictor = 0;
    Bytes out = Bytes(1024, 0xA5);
    int32_t position = 0;
    int32_t capacity = 1024;

    int Encode(const int16_t* block) {
        return HuffmanEncodeBlock(block, &predictor, &dc, &ac, &writer, out.data(), capacity, &position);
    }
    int Flush() {
        // With no block, predictor or tables, the call only flushes the writer's pending bits. The
        // tests below rely on it padding them with 1 bits.
        return HuffmanEncodeBlock(nullptr, nullptr, nullptr, nullptr, &writer, out.data(), capacity,
                                  &position);
    }
    // Only bytes before `position` count as written.
    Bytes Written() const { return Bytes(out.begin(), out.begin() + position); }
};

TEST(JpegHuffmanEncode, FlushPadsPendingBitsWithOnes) {
    // DC category 1 coded as "0", EOB as "0": DC +1 gives the bits 0 1 0, then five 1 bits.
    BlockCoder coder;
    const uint8_t oneCode[16] = {1};
    const uint8_t dcSymbols[1] = {1}, acSymbols[1] = {0};
    ASSERT_EQ(HuffmanEncodeTableBuild(oneCode, dcSymbols, 1, &coder.dc), kOk);
    ASSERT_EQ(HuffmanEncodeTableBuild(oneCode, acSymbols, 1, &coder.ac), kOk);
    ASSERT_EQ(HuffmanEncodeStateInit(&coder.writer), kOk);
    int16_t block[64] = {1};
    ASSERT_EQ(coder.Encode(block), kOk);
    // The three bits 010 do not fill a byte, so nothing reaches `out` until the flush.
    EXPECT_EQ(coder.position, 0);
    ASSERT_EQ(coder.Flush(), kOk);
    EXPECT_EQ(coder.Written(), Bytes({0x5F}));
    // The predictor keeps the last DC value, so the next block would code its difference from 1.
    EXPECT_EQ(coder.predictor, 1);
    ASSERT_EQ(coder.Flush(), kOk);  // nothing pending: nothing written
    EXPECT_EQ(coder.position, 1);
}

TEST(JpegHuffmanEncode, CodesBlocksWithTheStandardTablesAndStuffsFF) {
    const int16_t zero[64] = {};
    // From a predictor of 0 this is a DC difference of 2047, category 11, which is the largest
    // that the standard DC table codes.
    int16_t largeDc[64] = {2047};
    int16_t runs[64] = {};
    runs[kZigzagToNatural[1]] = 1;    // run 0, category 1: 00 + 1
    runs[kZigzagToNatural[20]] = -2;  // run 18: ZRL 11111111001, then run 2 category 2: 11111001 + 01
    runs[kZigzagToNatural[63]] = 1;   // run 42: two ZRLs, then run 10 category 1: 111111010 + 1; no EOB
    const struct {
        const char* what;
        const int16_t* block;
        int32_t capacity;
        Bytes want;
    } cases[] = {
        // DC category 0 "00", EOB "1010", padding "11".
        {"empty block", zero, 1024, {0x2B}},
        // DC category 11 "111111110", 11 one bits, EOB "1010": FF 7F FA with a 0x00 after the FF.
        {"FF stuffed", largeDc, 1024, {0xFF, 0x00, 0x7F, 0xFA}},
        {"FF stuffed, bounded writer", largeDc, 8, {0xFF, 0x00, 0x7F, 0xFA}},
        // 00 | 00 1 | 11111111001 | 11111001 01 | 11111111001 11111111001 | 111111010 1 | pad 111111
        {"runs and ZRLs", runs, 1024, {0x0F, 0xF9, 0xF9, 0x7F, 0xCF, 0xF9, 0xFD, 0x7F}},
    };
    for (const auto& c : cases) {
        BlockCoder coder;
        coder.dc = BuildStd(kStdDcLuminance);
        coder.ac = BuildStd(kStdAcLuminance);
        // With capacity 8 the four output bytes, stuffing included, still fit. So both capacities
        // must produce the same bytes.
        coder.capacity = c.capacity;
        ASSERT_EQ(coder.Encode(c.block), kOk) << c.what;
        ASSERT_EQ(coder.Flush(), kOk) << c.what;
        EXPECT_EQ(coder.Written(), c.want) << c.what;
    }
}

TEST(JpegHuffmanEncode, RejectsWhatBaselineCannotCode) {
    BlockCoder coder;
    coder.dc = BuildStd(kStdDcLuminance);
    coder.ac = BuildStd(kStdAcLuminance);
    int16_t block[64] = {};
    // A predictor of -1 and a DC of 2047 make a difference of 2048, one past category 11.
    coder.predictor = -1;
    block[0] = 2047;  // a DC difference of 2048 needs category 12
    EXPECT_EQ(coder.Encode(block), kErrStep);
    // The predictor is reset so that the AC case starts from a DC difference of 0, whatever the
    // failed call left in it.
    coder.predictor = 0;
    block[0] = 0;
    block[1] = 1024;  // AC category 11
    EXPECT_EQ(coder.Encode(block), kErrStep);
    HuffmanEncodeTable dcOnlyZero;
    const uint8_t oneCode[16] = {1}, zeroSymbol[1] = {0};
    ASSERT_EQ(HuffmanEncodeTableBuild(oneCode, zeroSymbol, 1, &dcOnlyZero), kOk);
    // A DC table whose only symbol is category 0.
    coder.dc = dcOnlyZero;
    block[1] = 0;
    // With the predictor at 0, a difference of 3 is category 2, which this table cannot code.
    block[0] = 3;  // category 2 has no code in this table
    EXPECT_EQ(coder.Encode(block), kErrStep);
}

// ---- The frame encoder ----

Bytes HeaderOf640x480(const uint8_t* lumaSteps, const uint8_t* chromaSteps) {
    // The bytes are SOI, then an APP0 segment of length 0x21 = 33, which counts its 2 length
    // bytes, the 12 bytes listed and the 19 zeros appended next.
    Bytes h = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x21, 'A',  'V',  'I',
               '1',  0x00, 0x01, 0x01, 0x01, 0x00, 0x78, 0x00, 0x78};
    h.insert(h.end(), 19, 0x00);
    // There are two DQT segments, each 0x43 = 67 bytes long (2 length bytes + 1 table id + 64
    // steps), with table ids 0 and 1. The steps are written in the order they are passed, which is
    // zigzag.
    for (int t = 0; t < 2; ++t) {
        h.insert(h.end(), {0xFF, 0xDB, 0x00, 0x43, static_cast<uint8_t>(t)});
        const uint8_t* steps = t == 0 ? lumaSteps : chromaSteps;
        h.insert(h.end(), steps, steps + 64);
    }
    // SOF0 has length 17 = 2 + 1 + 2 + 2 + 1 + 3*3, precision 8, height 0x01E0 = 480 and width
    // 0x0280 = 640. Component 0 samples 2x1 with table 0; components 1 and 2 sample 1x1 with table
    // 1, which makes 4:2:2.
    h.insert(h.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03,  //
                       0x00, 0x21, 0x00, 0x01, 0x11, 0x01, 0x02, 0x11, 0x01});
    // SOS has length 12 = 2 + 1 + 3*2 + 3. It names the three components, selects table 0 for the
    // first and 0x11 for the other two, and covers the spectral range 0..63.
    h.insert(h.end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00});
    return h;
}

TEST(JpegEncoder, WritesTheMjpegSegmentLayout) {
    const Bytes grey(640 * 480 * 3, 128);
    const Bytes frame = EncodeOrDie(grey, 640, 480);
    uint8_t luma[64], chroma[64];
    ASSERT_EQ(QuantTableScale(kStdLuminanceQuant, 65, luma), kOk);
    ASSERT_EQ(QuantTableScale(kStdChrominanceQuant, 65, chroma), kOk);
    // 11 = (70*16 + 50) / 100 and 69 = (70*99 + 50) / 100: the corner steps of the quality-65
    // luminance table.
    EXPECT_EQ(luma[0], 11);
    EXPECT_EQ(luma[63], 69);
    const Bytes header = HeaderOf640x480(luma, chroma);
    // The frame must hold at least the header, some scan data and the 2-byte EOI.
    ASSERT_GT(frame.size(), header.size() + 2);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + header.size()), header);
    // The entropy-coded data holds no marker (no DHT, no restart): every FF is a stuffed FF 00.
    for (size_t i = header.size(); i + 2 < frame.size(); ++i) {
        if (frame[i] == 0xFF) {
            ASSERT_EQ(frame[i + 1], 0x00) << "marker inside the scan at " << i;
        }
    }
    // The frame must end with the EOI marker FF D9.
    EXPECT_EQ(frame[frame.size() - 2], 0xFF);
    EXPECT_EQ(frame[frame.size() - 1], 0xD9);
    // A flat grey picture codes each block as DC 0 + EOB: Y "00 1010" twice, Cb and Cr "00 00", 20 bits
    // for each of the 40 x 60 MCUs.
    EXPECT_EQ(frame.size(), header.size() + 40 * 60 * 20 / 8 + 2);
}

// `status` starts at -1 so that a failed header read also counts as a failed decode and sets
// `error`.
struct Decoded {
    int status = -1;
    std::string error;
    int width = 0, height = 0, subsampling = -1;
    Bytes bgr;
};

Decoded DecodeWithTurboJpeg(const Bytes& jpeg) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int colorspace = 0;
    unsigned char* data = const_cast<unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(tj, data, jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace) == 0) {
        d.bgr.resize(static_cast<size_t>(d.width) * d.height * 3);
        // A pitch of 0 means packed rows of width * 3 bytes. TJFLAG_STOPONWARNING turns libjpeg
        // warnings into failures, so status 0 means the data decoded with no complaint.
        d.status = tjDecompress2(tj, data, jpeg.size(), d.bgr.data(), d.width, 0, d.height, TJPF_BGR,
                                 TJFLAG_ACCURATEDCT | TJFLAG_STOPONWARNING);
    }
    // The error text is read before the handle is destroyed.
    if (d.status != 0) {
        d.error = tjGetErrorStr2(tj);
    }
    tjDestroy(tj);
    return d;
}

// The sizes include widths and heights that are not multiples of the 16x8 MCU, a 7-pixel-wide
// strip and a single pixel.
TEST(JpegEncoder, FramesDecodeCleanlyAndKeepThePicture) {
    const struct {
        int width, height;
    } sizes[] = {{640, 480}, {1280, 720}, {176, 144}, {250, 130}, {33, 17}, {7, 300}, {16, 8}, {1, 1}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Bytes picture = jpeg_enc_test::MakePhotoPicture(size.width, size.height, 3);
        const Bytes frame = EncodeOrDie(picture, size.width, size.height);
        const Decoded d = DecodeWithTurboJpeg(frame);
        ASSERT_EQ(d.status, 0) << d.error;
        EXPECT_EQ(d.width, size.width);
        EXPECT_EQ(d.height, size.height);
        EXPECT_EQ(d.subsampling, TJSAMP_422);
        // A PSNR of at least 30 dB against the source picture shows the frame keeps the picture,
        // not only that it parses.
        EXPECT_GE(jpeg_enc_test::Psnr(picture.data(), d.bgr.data(), picture.size()), 30.0);
    }
}

// The quantised blocks that the frame's scan carries, read back through TurboJPEG's coefficient
// filter, per component, block rows of width_in_blocks blocks.
struct CoefficientPlanes {
    // One vector per component, filled block row by block row. `blocksWide` is taken from the
    // coefficient array of each call.
    std::vector<int16_t> plane[3];
    int blocksWide[3] = {};
};

// Appends array.w * 8 values per call: one row of array.w / 8 blocks of 64 coefficients, in call
// order. The test's size check confirms three such rows per component. Returning 0 lets the
// transform go on.
int CollectCoefficients(short* coeffs, tjregion array, tjregion, int component, int, tjtransform* t) {
    auto* planes = static_cast<CoefficientPlanes*>(t->data);
    planes->blocksWide[component] = array.w / 8;
    planes->plane[component].insert(planes->plane[component].end(), coeffs, coeffs + array.w * 8);
    return 0;
}

TEST(JpegEncoder, ReadsRowsWhereTheyLieInEitherOrder) {
    constexpr int W = 40, H = 24;
    const Bytes picture = jpeg_enc_test::MakePhotoPicture(W, H, 5);
    Bytes bottomUp(picture.size());
    for (int y = 0; y < H; ++y) {
        // Row y is copied to row H - 1 - y, so the buffer holds the picture bottom-up.
        std::memcpy(&bottomUp[static_cast<size_t>(H - 1 - y) * W * 3],
                    &picture[static_cast<size_t>(y) * W * 3], W * 3);
    }
    Bytes want(W * H * 2), got(W * H * 2);
    uint32_t wantLength = 0, gotLength = 0;
    ASSERT_EQ(EncodeJpegPicture(picture.data(), W, H, want.data(), W * H * 2, &wantLength), kOk);
    // Starting at the last stored row with a negative stride reads the bottom-up buffer top-down
    // again, so the frame must equal the plain encode byte for byte.
    ASSERT_EQ(EncodeJpegRows(&bottomUp[static_cast<size_t>(H - 1) * W * 3], -W * 3, W, H, got.data(),
                             W * H * 2, &gotLength),
              kOk);
    EXPECT_EQ(gotLength, wantLength);
    EXPECT_EQ(got, want);
    // Read right to left from the bottom row up: the picture turned by half a turn.
    Bytes turned(picture.size());
    for (size_t i = 0; i < W * H; ++i) {
        // Reversing the order of all pixels is a half turn: it mirrors both the rows and the
        // columns.
        std::memcpy(&turned[3 * i], &picture[3 * (W * H - 1 - i)], 3);
    }
    ASSERT_EQ(EncodeJpegPicture(turned.data(), W, H, want.data(), W * H * 2, &wantLength), kOk);
    // The negative stride reads the rows bottom-up, and the extra `true` argument must add the
    // left-right mirror, which together give the half-turned picture.
    ASSERT_EQ(EncodeJpegRows(&picture[static_cast<size_t>(H - 1) * W * 3], -W * 3, W, H, got.data(),
                             W * H * 2, &gotLength, true),
              kOk);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + gotLength), Bytes(want.begin(), want.begin() + wantLength));
    // A stride of 119 is shorter than the 120 bytes of one row.
    EXPECT_EQ(EncodeJpegRows(picture.data(), W * 3 - 1, W, H, got.data(), W * H * 2, &gotLength),
              kErrBadStride);
}

TEST(JpegEncoder, ScanCarriesThePrimitivesBlocksWithEdgePadding) {
    // 36 x 20: the last luma and chroma block columns and the last block row are partly padding.
    constexpr int W = 36, H = 20, kPaddedW = 48, kPaddedH = 24;
    const Bytes picture = jpeg_enc_test::MakePhotoPicture(W, H, 9);
    const Bytes frame = EncodeOrDie(picture, W, H);

    CoefficientPlanes got;
    tjtransform xf{};
    xf.op = TJXOP_NONE;
    // No output JPEG is needed: the transform is run only so that the filter sees each component's
    // coefficients.
    xf.options = TJXOPT_NOOUTPUT;
    xf.data = &got;
    xf.customFilter = CollectCoefficients;
    tjhandle tj = tjInitTransform();
    unsigned char* dst = nullptr;
    unsigned long dstSize = 0;
    ASSERT_EQ(tjTransform(tj, frame.data(), frame.size(), 1, &dst, &dstSize, &xf, 0), 0)
        << tjGetErrorStr2(tj);
    tjFree(dst);
    tjDestroy(tj);

    // The same planes built from the primitives: convert, repeat the last column and row, halve chroma.
    Bytes planes[3] = {Bytes(kPaddedW * kPaddedH), Bytes(kPaddedW / 2 * kPaddedH),
                       Bytes(kPaddedW / 2 * kPaddedH)};
    for (int y = 0; y < kPaddedH; ++y) {
        Bytes yr(kPaddedW), cb(kPaddedW), cr(kPaddedW);
        // std::min repeats the last picture row for padded rows 20..23. Only W pixels are
        // converted, and the rest of the row is filled next.
        ASSERT_EQ(BgrToYCbCr(&picture[std::min(y, H - 1) * W * 3], W, yr.data(), cb.data(), cr.data()), kOk);
        for (int x = W; x < kPaddedW; ++x) {
            yr[x] = yr[W - 1], cb[x] = cb[W - 1], cr[x] = cr[W - 1];
        }
        std::copy(yr.begin(), yr.end(), planes[0].begin() + y * kPaddedW);
        // The columns are padded before halving, so the last chroma samples average copies of the
        // edge column.
        ASSERT_EQ(DownsampleRowH2V1(cb.data(), kPaddedW / 2, &planes[1][y * kPaddedW / 2]), kOk);
        ASSERT_EQ(DownsampleRowH2V1(cr.data(), kPaddedW / 2, &planes[2][y * kPaddedW / 2]), kOk);
    }
    uint8_t luma[64], chroma[64];
    ASSERT_EQ(QuantTableScale(kStdLuminanceQuant, 65, luma), kOk);
    ASSERT_EQ(QuantTableScale(kStdChrominanceQuant, 65, chroma), kOk);
    // Table 0 is for luma and table 1 is for both chroma components, as the frame header assigns
    // them.
    const QuantFwdTable tables[2] = {TableOf(luma), TableOf(chroma)};
    for (int c = 0; c < 3; ++c) {
        const int stride = c == 0 ? kPaddedW : kPaddedW / 2;
        const int wide = got.blocksWide[c];
        // A sixth luma column exists in the 48-wide MCUs but is not reported, so it is not
        // compared.
        ASSERT_EQ(wide, c == 0 ? 5 : 3);
        ASSERT_EQ(got.plane[c].size(), static_cast<size_t>(wide) * 3 * 64);
        for (int by = 0; by < 3; ++by) {
            for (int bx = 0; bx < wide; ++bx) {
                int16_t want[64];
                ASSERT_EQ(ForwardDctQuant8x8(&planes[c][by * 8 * stride + bx * 8], stride,
                                             &tables[c == 0 ? 0 : 1], want),
                          kOk);
                // Block (bx, by) sits at index by * wide + bx in the collected plane.
                const int16_t* block = &got.plane[c][(by * wide + bx) * 64];
                EXPECT_EQ(0, std::memcmp(block, want, sizeof want))
                    << "component " << c << " block " << bx << "," << by;
            }
        }
    }
}

TEST(JpegEncoder, RejectsBadArgumentsAndLeavesTheLengthAlone) {
    const Bytes picture(16 * 8 * 3, 90);
    Bytes out(4096);
    // 77 marks the length as untouched; no failing call may change it.
    uint32_t length = 77;
    const struct {
        const char* what;
        const uint8_t* src;
        uint8_t* dst;
        int32_t capacity, width, height;
        int want;
    } cases[] = {
        {"no source", nullptr, out.data(), 4096, 16, 8, kErrNullPointer},
        {"no destination", picture.data(), nullptr, 4096, 16, 8, kErrNullPointer},
        {"zero capacity", picture.data(), out.data(), 0, 16, 8, kErrBadLength},
        {"negative capacity", picture.data(), out.data(), -5, 16, 8, kErrBadLength},
        {"zero width", picture.data(), out.data(), 4096, 0, 8, kErrBadLength},
        {"negative height", picture.data(), out.data(), 4096, 16, -8, kErrBadLength},
        {"too wide for the frame header", picture.data(), out.data(), 4096, 65536, 1, kErrBadLength},
        {"capacity below the headers", picture.data(), out.data(), 100, 16, 8, kErrOutputFull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeJpegPicture(c.src, c.width, c.height, c.dst, c.capacity, &length), c.want) << c.what;
        // For every rejected case the frame call must report 1 in the low 16 bits of its result.
        EXPECT_EQ(EncodeJpegFrame(c.src, 1, 3, c.dst, c.capacity, &length, c.width, c.height, 65, 1) & 0xFFFF,
                  1u)
            << c.what;
        // The length must still be 77 after both calls.
        EXPECT_EQ(length, 77u) << c.what;
    }
    // A missing length pointer is rejected even when everything else is valid.
    EXPECT_EQ(EncodeJpegPicture(picture.data(), 16, 8, out.data(), 4096, nullptr), kErrNullPointer);
    // The whole result is 0 on success, and the length is then set within the capacity.
    EXPECT_EQ(EncodeJpegFrame(picture.data(), 1, 3, out.data(), 4096, &length, 16, 8, 65, 1), 0u);
    EXPECT_LT(length, 4096u);
}

TEST(JpegEncoder, StopsAtEveryCapacityWithoutWritingPastIt) {
    const Bytes picture = jpeg_enc_test::MakePhotoPicture(48, 24, 4);
    const Bytes full = EncodeOrDie(picture, 48, 24);
    const int32_t size = static_cast<int32_t>(full.size());
    // Every capacity from 1 byte up to the exact frame size is tried. Only the exact size may
    // succeed.
    for (int32_t capacity = 1; capacity <= size; ++capacity) {
        // The 16 spare bytes past the full frame size stay 0xA5 and expose any write beyond
        // `capacity`.
        Bytes out(size + 16, 0xA5);
        uint32_t length = 0;
        const int status = EncodeJpegPicture(picture.data(), 48, 24, out.data(), capacity, &length);
        if (capacity < size) {
            ASSERT_EQ(status, kErrOutputFull) << "capacity " << capacity;
            // A frame that does not fit reports length 0, not a partial length.
            ASSERT_EQ(length, 0u);
        } else {
            ASSERT_EQ(status, kOk);
            ASSERT_EQ(Bytes(out.begin(), out.begin() + size), full);
        }
        // Nothing at or past `capacity` may have changed, whether the call failed or succeeded.
        for (size_t i = capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xA5) << "byte " << i << " written with capacity " << capacity;
        }
    }
}

TEST(JpegEncoder, EveryVariantWritesTheSameFrame) {
    const Bytes picture = jpeg_enc_test::MakePhotoPicture(250, 130, 6);
    EncodeOrDie(picture, 250, 130);  // the first frame picks the variants by CPUID; force them after it
    Bytes want;
    // Index 0's frame is the baseline, and every other variant must match it byte for byte.
    ForEachVariant([&](int32_t index) {
        const Bytes frame = EncodeOrDie(picture, 250, 130);
        if (index == 0) {
            want = frame;
        } else {
            EXPECT_EQ(frame, want);
        }
    });
}

TEST(JpegEncoder, ConcurrentCallersEachGetTheirOwnFrame) {
    const Bytes pictureA = jpeg_enc_test::MakePhotoPicture(320, 240, 1);
    const Bytes pictureB = jpeg_enc_test::MakePhotoPicture(176, 144, 2);
    // Each picture's frame is first encoded alone, on one thread, to serve as the expected result.
    const Bytes wantA = EncodeOrDie(pictureA, 320, 240), wantB = EncodeOrDie(pictureB, 176, 144);
    // The two expected frames must differ, so an output meant for one thread that ended up in the
    // other would be caught.
    ASSERT_NE(wantA, wantB);
    auto worker = [](const Bytes* picture, int w, int h, const Bytes* want, int* mismatches) {
        // Output of w * h * 2 bytes; a frame that did not fit would count as a mismatch.
        Bytes out(static_cast<size_t>(w) * h * 2);
        for (int i = 0; i < 30; ++i) {
            uint32_t length = 0;
            const int status = EncodeJpegPicture(picture->data(), w, h, out.data(),
                                                 static_cast<int32_t>(out.size()), &length);
            if (status != kOk || length != want->size() ||
                std::memcmp(out.data(), want->data(), length) != 0) {
                // Each thread writes only its own counter, which is read after both joins.
                ++*mismatches;
            }
        }
    };
    // One counter per thread, owned by the test and written by that thread only.
    int mismatchesA = 0, mismatchesB = 0;
    std::thread a(worker, &pictureA, 320, 240, &wantA, &mismatchesA);
    std::thread b(worker, &pictureB, 176, 144, &wantB, &mismatchesB);
    a.join();
    b.join();
    EXPECT_EQ(mismatchesA, 0);
    EXPECT_EQ(mismatchesB, 0);
}

}  // namespace
}  // namespace image
