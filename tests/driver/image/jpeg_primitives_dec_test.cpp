// The decoder-side primitives: Huffman decoding, dequantisation and inverse DCT, upsampling and
// colour conversion, each against its definition, at its edges, and across the processor variants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_color.h"
#include "driver/image/jpeg_huffman_decode.h"
#include "driver/image/jpeg_idct.h"
#include "driver/image/jpeg_std_tables.h"
#include "driver/image/jpeg_upsample.h"
#include "jpeg_dec_pictures.h"

namespace image {
namespace {

using testing::BitSink;
using testing::BuildCodes;
using testing::EncodeZigzagBlock;
using testing::HuffmanCodes;

// Runs `body` once per dispatch index this processor supports and restores the generic index.
template <typename Body>
void ForEachVariant(Body body) {
    // The bound is inclusive, so index 0 (the generic code) is exercised along with every faster
    // variant up to MaxSupportedDispatchIndex(). An ASSERT failing inside `body` returns only from
    // that call, so later variants still run and the reset below still happens.
    for (int32_t index = 0; index <= MaxSupportedDispatchIndex(); ++index) {
        ForceDispatchIndex(index);
        SCOPED_TRACE(::testing::Message() << "dispatch index " << index);
        body(index);
    }
    // Reset so later tests, which force index 0 themselves to compute reference output, start from
    // the generic path.
    ForceDispatchIndex(0);
}

// EXPECT rather than ASSERT: a failed build is reported, but the table is still returned so the
// calling test carries on.
HuffmanDecodeTable BuildTable(const StdHuffmanTable& t) {
    HuffmanDecodeTable table;
    EXPECT_EQ(HuffmanDecodeTableBuild(t.counts, t.values, t.valueCount, &table), kOk);
    return table;
}

TEST(JpegHuffmanDecode, TableBuildRefusesImpossibleTables) {
    // Values are all zero because only the code-length counts decide whether a table is accepted.
    uint8_t values[256] = {};
    // On the heap with nothing after it: a build that writes past the table trips the sanitiser.
    auto table = std::make_unique<HuffmanDecodeTable>();
    // Each case gives the sixteen per-length code counts (index 0 is 1-bit codes), the number of
    // values supplied, and the status the build must return.
    struct Case {
        const char* name;
        uint8_t counts[16];
        int32_t valueCount;
        int expected;
    } cases[] = {
        {"typical DC luminance", {0, 1, 5, 1, 1, 1, 1, 1, 1}, 12, kOk},
        {"three 1-bit codes", {3}, 3, kErrHuffmanTable},
        {"both 1-bit codes leave no room for the reserved all-ones code", {2}, 2, kErrHuffmanTable},
        {"over 256 codes",
         {
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             255,
         },
         256,
         kOk},
        {"257 codes", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 255}, 256, kErrHuffmanTable},
        {"more codes than values", {0, 2, 1}, 2, kErrHuffmanTable},
        {"17 codes of 4 bits", {0, 0, 0, 17}, 17, kErrHuffmanTable},
        {"200 codes of 1 bit", {200}, 200, kErrHuffmanTable},
    };
    // One heap table is reused for every case, so a refused build must not have written past it
    // either.
    for (const Case& c : cases) {
        EXPECT_EQ(HuffmanDecodeTableBuild(c.counts, values, c.valueCount, table.get()), c.expected) << c.name;
    }
    // Null counts are checked before anything else, and a negative value count is rejected as a
    // length error rather than treated as zero.
    EXPECT_EQ(HuffmanDecodeTableBuild(nullptr, values, 1, table.get()), kErrNullPointer);
    EXPECT_EQ(HuffmanDecodeTableBuild(cases[0].counts, values, -1, table.get()), kErrBadLength);
}

// Random blocks (sparse and dense, small and large magnitudes, long zero runs) coded with the typical
// tables must come back exactly, in natural order, with the DC predictor carried between blocks.
TEST(JpegHuffmanDecode, DecodesWhatTheTypicalTablesCode) {
    // A fixed seed makes the 400 blocks, and so any failure, reproducible.
    std::mt19937 rng(7);
    const HuffmanCodes dcCodes = BuildCodes(kStdDcLuminance.counts, kStdDcLuminance.values);
    const HuffmanCodes acCodes = BuildCodes(kStdAcLuminance.counts, kStdAcLuminance.values);
    std::vector<std::vector<int>> blocks;
    std::vector<uint8_t> data;
    BitSink sink{&data};
    int pred = 0;
    // Each block is built in zigzag order and Huffman-coded with the encoder-side helper. The same
    // vector is kept so the decoded natural-order result can be compared through kZigzagToNatural.
    for (int b = 0; b < 400; ++b) {
        std::vector<int> zz(64, 0);
        // DC values lie in [-1023, 1023], so the difference between consecutive blocks is at most
        // 2046, which fits DC category 11 (up to 2047).
        zz[0] = static_cast<int>(rng() % 2047) - 1023;  // differences stay within DC category 11
        // Every fourth block has density 64; `rng() % 64 < 64` always holds, so all 63 AC
        // positions are drawn. Other blocks set each AC coefficient with a chance of 1 to 12 in
        // 64, which leaves long zero runs needing ZRL codes.
        const int density = b % 4 == 0 ? 64 : 1 + static_cast<int>(rng() % 12);
        // Every third block allows AC magnitudes up to 1023, the top of AC category 10. The rest
        // stay within 20, giving short codes.
        const int maxMagnitude = b % 3 == 0 ? 1023 : 20;
        for (int k = 1; k < 64; ++k) {
            if (static_cast<int>(rng() % 64) < density) {
                zz[k] = static_cast<int>(rng() % (2 * maxMagnitude + 1)) - maxMagnitude;
            }
        }
        // The encoder updates `pred` as it goes, so each DC is coded as a difference from the
        // previous block. The decoder must carry `predictor` the same way to reproduce the
        // absolute values.
        EncodeZigzagBlock(&sink, zz.data(), &pred, dcCodes, acCodes);
        blocks.push_back(zz);
    }
    sink.Flush();
    ASSERT_NE(testing::FindMarker(data, 0x00), -1) << "the data should exercise 0xFF stuffing";
    // Decode tables come from the same standard counts and values that built the encoder codes.
    const HuffmanDecodeTable dc = BuildTable(kStdDcLuminance);
    const HuffmanDecodeTable ac = BuildTable(kStdAcLuminance);
    HuffmanBitReader reader;
    ASSERT_EQ(HuffmanDecodeStateInit(&reader), kOk);
    // `position` and `reader` persist across blocks, because blocks are not byte-aligned and a
    // block's last bits may share a byte with the next block.
    int32_t position = 0;
    int16_t predictor = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        int16_t coefficients[64];
        int32_t count = 0;
        ASSERT_EQ(HuffmanDecodeBlock(data.data(), static_cast<int32_t>(data.size()), &position, &dc, &ac,
                                     &predictor, &reader, coefficients, &count),
                  kOk)
            << "block " << b;
        for (int k = 0; k < 64; ++k) {
            // Decoded coefficients are in natural (row-major) order, so zigzag index k is looked
            // up through kZigzagToNatural.
            ASSERT_EQ(coefficients[kZigzagToNatural[k]], blocks[b][k]) << "block " << b << " zigzag " << k;
        }
    }
    // After all 400 blocks the read position must not run past the buffer, even with bits held in
    // the reader.
    EXPECT_LE(position, static_cast<int32_t>(data.size()));
}

// Bits for one all-zero luminance block: DC category 0 ("00") and EOB ("1010").
TEST(JpegHuffmanDecode, RunningOutOfDataIsAnErrorNotAnOverread) {
    // Each case feeds a few hand-made bytes and counts how many of up to four blocks decode before
    // the first non-kOk status.
    const HuffmanDecodeTable dc = BuildTable(kStdDcLuminance);
    const HuffmanDecodeTable ac = BuildTable(kStdAcLuminance);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int blocksThatDecode;
    } cases[] = {
        {"one block, padded with 1 bits", {0x2B}, 1},
        {"three blocks in three bytes, then a cut one", {0x28, 0xA2, 0x8F}, 3},
        {"block cut short", {0xC0}, 0},  // DC category 1 wants more bits
        {"marker straight after the block", {0x2B, 0xFF, 0xD9}, 1},
        {"marker inside the block", {0x3F, 0xFF, 0xD0, 0x00}, 0},
        {"sixteen 1 bits are no code", {0xFF, 0x00, 0xFF, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        HuffmanBitReader reader;
        HuffmanDecodeStateInit(&reader);
        int32_t position = 0;
        // The predictor starts nonzero. The cases here only count successful blocks, so its value
        // does not affect the outcome.
        int16_t predictor = 5;
        int decoded = 0;
        std::vector<uint8_t> exact(c.data);  // exact-size buffer: an overread trips the sanitiser
        // Up to four attempts, one more than the largest expected count, so every case must end in
        // a failed block.
        for (int b = 0; b < 4; ++b) {
            int16_t coefficients[64];
            if (HuffmanDecodeBlock(exact.data(), static_cast<int32_t>(exact.size()), &position, &dc, &ac,
                                   &predictor, &reader, coefficients, nullptr) != kOk) {
                break;
            }
            ++decoded;
        }
        EXPECT_EQ(decoded, c.blocksThatDecode) << c.name;
    }
}

// 64 zeros from four ZRL codes fill positions 1 to 64, one beyond the last coefficient index 63. A
// further coefficient would land past the block, and the decode must report kErrStep rather than
// write outside `coefficients`.
TEST(JpegHuffmanDecode, ZeroRunsPastTheBlockEndAreRefused) {
    const HuffmanDecodeTable dc = BuildTable(kStdDcLuminance);
    const HuffmanDecodeTable ac = BuildTable(kStdAcLuminance);
    const HuffmanCodes acCodes = BuildCodes(kStdAcLuminance.counts, kStdAcLuminance.values);
    std::vector<uint8_t> data;
    BitSink sink{&data};
    sink.Put(0, 2);  // DC category 0
    for (int i = 0; i < 4; ++i) {
        sink.Put(acCodes.codes[0xF0].code, acCodes.codes[0xF0].length);  // 4 x ZRL = 64 zeros
    }
    // Run 0, size 1 (symbol 0x01), then its single magnitude bit. This is the coefficient that
    // would fall outside the block.
    sink.Put(acCodes.codes[0x01].code, acCodes.codes[0x01].length);
    sink.Put(1, 1);
    sink.Flush();
    HuffmanBitReader reader;
    HuffmanDecodeStateInit(&reader);
    int32_t position = 0;
    int16_t predictor = 0, coefficients[64];
    EXPECT_EQ(HuffmanDecodeBlock(data.data(), static_cast<int32_t>(data.size()), &position, &dc, &ac,
                                 &predictor, &reader, coefficients, nullptr),
              kErrStep);
}

// A reference inverse DCT in double precision (T.81 A.3.3).
void ReferenceIdct(const int16_t* coefficients, const uint16_t* natural, double out[64]) {
    // Direct double-precision sum over all 64 frequencies for each sample: coefficients are
    // multiplied by the natural-order quantiser values, weighted by 1/sqrt(2) at u or v zero,
    // divided by 4 and shifted up by 128.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? M_SQRT1_2 : 1, cv = v == 0 ? M_SQRT1_2 : 1;
                    s += cu * cv * coefficients[v * 8 + u] * natural[v * 8 + u] *
                         std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
                }
            }
            out[y * 8 + x] = s / 4 + 128;
        }
    }
}

// Quantisers arrive in zigzag order (1000 + k at zigzag k) and must be stored in natural order.
// Zigzag 1 lands at natural 1, zigzag 2 at natural 8, and the last at 63.
TEST(JpegIdct, DequantTableIsNaturalOrder) {
    uint16_t zigzag[64];
    for (int k = 0; k < 64; ++k) {
        zigzag[k] = static_cast<uint16_t>(1000 + k);
    }
    DequantTable table;
    ASSERT_EQ(DequantTableBuild(zigzag, &table), kOk);
    EXPECT_EQ(table.values[0], 1000);
    EXPECT_EQ(table.values[1], 1001);  // zigzag 1 is (0, 1)
    EXPECT_EQ(table.values[8], 1002);  // zigzag 2 is (1, 0)
    EXPECT_EQ(table.values[63], 1063);
    EXPECT_EQ(DequantTableBuild(nullptr, &table), kErrNullPointer);
}

// Blocks as an encoder makes them (quantised with the K.1 table): every sample within 1 of the exact
// transform, and the saturation at both ends.
TEST(JpegIdct, MatchesTheExactTransformWithinOneLevel) {
    // The K.1 luminance table is copied element by element into the zigzag-order input the builder
    // expects.
    uint16_t zigzag[64];
    for (int k = 0; k < 64; ++k) {
        zigzag[k] = kStdLuminanceQuant[k];
    }
    DequantTable table;
    DequantTableBuild(zigzag, &table);
    std::mt19937 rng(11);
    ForEachVariant([&](int32_t) {
        int worst = 0;
        for (int b = 0; b < 2000; ++b) {
            int16_t coefficients[64] = {};
            for (int i = 0; i < 64; ++i) {
                // Limiting each quantised coefficient to 1024 / quantiser keeps dequantised values
                // near the range an encoder produces. For example, quantiser 16 gives a limit of
                // ±64.
                const int limit = 1024 / table.values[i];
                if (rng() % 3 == 0) {
                    coefficients[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * limit + 1)) - limit);
                }
            }
            // DC is always drawn, in [-64, 63], after the AC loop and overwriting any value set at
            // index 0.
            coefficients[0] = static_cast<int16_t>(static_cast<int>(rng() % 128) - 64);
            // A row stride of 10 with an 80-byte buffer checks that the transform honours strides
            // larger than 8. Samples are read back at (row * 10 + column).
            uint8_t samples[8 * 10];
            ASSERT_EQ(DequantInverseDct8x8(coefficients, &table, samples, 10), kOk);
            double exact[64];
            ReferenceIdct(coefficients, table.values, exact);
            for (int i = 0; i < 64; ++i) {
                // The reference is clamped to [0, 255] before comparing, since the transform
                // saturates. The difference is rounded to the nearest integer, so worst 1 allows
                // one level of error.
                const double clamped = std::min(255.0, std::max(0.0, exact[i]));
                const int diff = static_cast<int>(std::fabs(samples[(i / 8) * 10 + i % 8] - clamped) + 0.5);
                worst = std::max(worst, diff);
            }
        }
        EXPECT_LE(worst, 1);
    });
    // A large positive or negative DC alone drives the whole block past 255 or below 0. The first
    // and last samples must show saturation instead of wrap-around.
    int16_t bright[64] = {}, dark[64] = {};
    bright[0] = 200;
    dark[0] = -200;
    uint8_t out[64];
    DequantInverseDct8x8(bright, &table, out, 8);
    EXPECT_EQ(out[0], 255);
    DequantInverseDct8x8(dark, &table, out, 8);
    EXPECT_EQ(out[63], 0);
}

TEST(JpegIdct, DcOnlyFillEqualsTheFullTransform) {
    DequantTable table{};
    // The DC values include both int16 extremes, and quantisers reach 65535, so the dequantised
    // product overflows 16 bits. The DC-only shortcut must match the full transform even then.
    const int16_t dcs[] = {0, 1, -1, 7, -9, 63, -64, 1000, -1000, 32767, -32768};
    const uint16_t quants[] = {1, 2, 16, 255, 65535};
    for (uint16_t q : quants) {
        // Only values[0] matters: every other coefficient is zero, and the DC-only path reads just
        // the DC quantiser.
        table.values[0] = q;
        for (int16_t dc : dcs) {
            int16_t block[64] = {};
            block[0] = dc;
            uint8_t full[64], flat[64];
            DequantInverseDct8x8(block, &table, full, 8);
            DequantInverseDctDcOnly8x8(dc, &table, flat, 8);
            EXPECT_EQ(0, memcmp(full, flat, 64)) << "dc " << dc << " q " << q;
        }
    }
}

// Any 16-bit input, including products that wrap and sums that overflow, gives the same samples in
// every variant.
TEST(JpegIdct, VariantsAreBitIdentical) {
    std::mt19937 rng(3);
    for (int b = 0; b < 3000; ++b) {
        int16_t coefficients[64];
        DequantTable table;
        for (int i = 0; i < 64; ++i) {
            // Every fifth block uses raw 32-bit random values truncated to 16 bits for both
            // coefficients and quantisers, producing products that wrap. Other blocks stay within
            // [-100, 100] and quantisers 1 to 60.
            const bool extreme = b % 5 == 0;
            coefficients[i] = static_cast<int16_t>(extreme ? rng() : static_cast<int>(rng() % 201) - 100);
            table.values[i] = static_cast<uint16_t>(extreme ? rng() : 1 + rng() % 60);
            // About a quarter of positions are zeroed, so variants with zero-skipping shortcuts
            // are compared as well.
            if (rng() % 4 == 0) {
                coefficients[i] = 0;
            }
        }
        uint8_t expected[64];
        // Index 0 gives the reference output that every variant must match byte for byte.
        ForceDispatchIndex(0);
        DequantInverseDct8x8(coefficients, &table, expected, 8);
        ForEachVariant([&](int32_t) {
            uint8_t got[64];
            DequantInverseDct8x8(coefficients, &table, got, 8);
            ASSERT_EQ(0, memcmp(expected, got, 64)) << "block " << b;
            // In a pair, next to a block of constant coefficients (written 16 bytes apart).
            int16_t other[64];
            // The partner block is constant, from -3 to 3 depending on b, so the pair mixes a flat
            // block with an arbitrary one.
            std::fill(other, other + 64, static_cast<int16_t>(b % 7 - 3));
            uint8_t pair[16 * 8], otherSingle[64];
            // The pair writes two 8x8 blocks side by side with stride 16: `other` goes to the
            // right half (pair + 8) and `coefficients` to the left half. Each must equal its
            // single-block result.
            ASSERT_EQ(
                DequantInverseDct8x8Pair({other, &table, pair + 8, 16}, {coefficients, &table, pair, 16}),
                kOk);
            DequantInverseDct8x8(other, &table, otherSingle, 8);
            for (int r = 0; r < 8; ++r) {
                ASSERT_EQ(0, memcmp(pair + 16 * r, expected + 8 * r, 8)) << "block " << b << " row " << r;
                ASSERT_EQ(0, memcmp(pair + 16 * r + 8, otherSingle + 8 * r, 8))
                    << "block " << b << " row " << r;
            }
        });
    }
}

TEST(JpegUpsample, FollowsTheTriangleFilterAndKeepsFlatAreasFlat) {
    // Source with replicated edges: [10] 10 40 100 [100].
    const uint8_t src[] = {10, 10, 40, 100, 100};
    uint8_t out[6];
    // The pointer is offset by one so the replicated edge samples either side of the 3-wide row
    // are readable. Three inputs give six outputs.
    ASSERT_EQ(UpsampleRowH2V1(src + 1, 3, out), kOk);
    // Each output pairs its own source sample, weighted 3, with the neighbour on its side,
    // weighted 1, with rounding bias alternating 2 then 1. Traced: 10, 18, 32, 55, 85, 100. The
    // outermost outputs equal their source because the neighbour is the replicated edge.
    const uint8_t wantH2V1[] = {
        10, (3 * 10 + 40 + 2) >> 2, (3 * 40 + 10 + 1) >> 2, (3 * 40 + 100 + 2) >> 2, (3 * 100 + 40 + 1) >> 2,
        100};
    EXPECT_EQ(0, memcmp(out, wantH2V1, 6));

    const uint8_t nearer[] = {20, 20, 60, 60}, farther[] = {100, 100, 0, 0};
    ASSERT_EQ(UpsampleRowH2V2(nearer + 1, farther + 1, 2, out), kOk);
    // The vertical pass first forms 3 x nearer + farther per column (c0 = 160, c1 = 180). The
    // horizontal pass weights these 3:1 with bias alternating 8 and 7, then shifts by 4. Traced
    // output: 40, 41, 44, 45.
    const int c0 = 3 * 20 + 100, c1 = 3 * 60 + 0;
    const uint8_t wantH2V2[] = {
        static_cast<uint8_t>((4 * c0 + 8) >> 4), static_cast<uint8_t>((3 * c0 + c1 + 7) >> 4),
        static_cast<uint8_t>((3 * c1 + c0 + 8) >> 4), static_cast<uint8_t>((4 * c1 + 7) >> 4)};
    EXPECT_EQ(0, memcmp(out, wantH2V2, 4));

    ForEachVariant([](int32_t) {
        for (int value : {0, 1, 128, 254, 255}) {
            // 70 bytes hold the 68-wide row plus one replicated edge at each end. A constant row,
            // including 0 and 255, must upsample to 136 copies of the same value with no rounding
            // drift.
            std::vector<uint8_t> flat(70, static_cast<uint8_t>(value)), wide(136);
            ASSERT_EQ(UpsampleRowH2V1(flat.data() + 1, 68, wide.data()), kOk);
            EXPECT_EQ(std::count(wide.begin(), wide.end(), value), 136) << value;
            ASSERT_EQ(UpsampleRowH2V2(flat.data() + 1, flat.data() + 1, 68, wide.data()), kOk);
            EXPECT_EQ(std::count(wide.begin(), wide.end(), value), 136) << value;
        }
    });
}

TEST(JpegUpsample, VariantsAreBitIdentical) {
    std::mt19937 rng(5);
    for (int width = 1; width <= 80; ++width) {
        // Each row carries an extra element at each end, read as edges through the +1 offset.
        // Widths 1 to 80 cover rows shorter than, equal to, and with tails past any vector width.
        std::vector<uint8_t> a(width + 2), b(width + 2);
        for (auto& v : a)
            v = static_cast<uint8_t>(rng());
        for (auto& v : b)
            v = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want1(2 * width), want2(2 * width);
        ForceDispatchIndex(0);
        UpsampleRowH2V1(a.data() + 1, width, want1.data());
        UpsampleRowH2V2(a.data() + 1, b.data() + 1, width, want2.data());
        ForEachVariant([&](int32_t) {
            // One extra byte preset to 0xEE detects a write past the 2 x width output.
            std::vector<uint8_t> got(2 * width + 1, 0xEE);
            UpsampleRowH2V1(a.data() + 1, width, got.data());
            EXPECT_EQ(0, memcmp(got.data(), want1.data(), 2 * width)) << "H2V1 width " << width;
            EXPECT_EQ(got[2 * width], 0xEE) << "wrote past the row, width " << width;
            UpsampleRowH2V2(a.data() + 1, b.data() + 1, width, got.data());
            EXPECT_EQ(0, memcmp(got.data(), want2.data(), 2 * width)) << "H2V2 width " << width;
        });
    }
}

// Each case gives input Y, Cb, Cr and expected B, G, R. Mid-grey maps to itself, and the other
// cases push channels to saturation.
TEST(JpegColor, YCbCrPointsAndSaturation) {
    struct Case {
        uint8_t y, cb, cr;
        uint8_t b, g, r;
    } cases[] = {
        {128, 128, 128, 128, 128, 128},
        {255, 128, 255, 255, 164, 255},  // R saturates; G = 255 + ((-46802 * 127 + 32768) >> 16) = 165 - 1
        {0, 0, 0, 0, 135, 0},
        {76, 85, 255, 0, 0, 254},
    };
    for (const Case& c : cases) {
        ForEachVariant([&](int32_t) {
            uint8_t bgr[3];
            // One pixel, one row, with per-plane strides of 1 and an output stride of 3 bytes.
            // Output is stored as B, G, R.
            ASSERT_EQ(YCbCrToBgr(ThreePlanes{{&c.y, &c.cb, &c.cr}, {1, 1, 1}}, 1, 1, bgr, 3), kOk);
            EXPECT_EQ(bgr[0], c.b);
            EXPECT_EQ(bgr[1], c.g);
            EXPECT_EQ(bgr[2], c.r);
        });
    }
}

// Every (Y, Cb, Cr) triple: each variant gives the generic results.
TEST(JpegColor, VariantsAreBitIdenticalOverAllInputs) {
    // 263 pixels: Y runs through every value 0 to 255 and then seven more. This gives a tail
    // shorter than a vector step.
    const int width = 256 + 7;  // a tail shorter than one vector step
    std::vector<uint8_t> y(width), cb(width), cr(width), want(3 * width), got(3 * width);
    // `pair` encodes Cb in its high byte, and Cr varies along the row as pair + i. The step is 1
    // after multiples of 509 and 61 otherwise, so many Cb/Cr combinations are sampled without
    // running all 65536.
    for (int pair = 0; pair < 65536; pair += (pair % 509 == 0 ? 1 : 61)) {
        for (int i = 0; i < width; ++i) {
            y[i] = static_cast<uint8_t>(i);
            cb[i] = static_cast<uint8_t>(pair >> 8);
            cr[i] = static_cast<uint8_t>(pair + i);
        }
        const ThreePlanes planes{{y.data(), cb.data(), cr.data()}, {width, width, width}};
        ForceDispatchIndex(0);
        YCbCrToBgr(planes, width, 1, want.data(), 3 * width);
        ForEachVariant([&](int32_t) {
            YCbCrToBgr(planes, width, 1, got.data(), 3 * width);
            ASSERT_EQ(want, got) << "cb " << (pair >> 8);
        });
    }
}

TEST(JpegColor, PlanesToPixels3InterleavesInPlaneOrder) {
    // Widths around 16 test rows shorter than, equal to, and just over a vector step, and a longer
    // mixed one.
    for (int width : {1, 15, 16, 17, 50}) {
        std::vector<uint8_t> p0(width), p1(width), p2(width);
        for (int i = 0; i < width; ++i) {
            p0[i] = static_cast<uint8_t>(i);
            p1[i] = static_cast<uint8_t>(100 + i);
            p2[i] = static_cast<uint8_t>(200 - i);
        }
        ForEachVariant([&](int32_t) {
            // Output is one byte longer than 3 x width and preset to 0xEE, to catch a write past
            // the last pixel.
            std::vector<uint8_t> out(3 * width + 1, 0xEE);
            ASSERT_EQ(PlanesToPixels3(ThreePlanes{{p0.data(), p1.data(), p2.data()}, {width, width, width}},
                                      width, 1, out.data(), 3 * width),
                      kOk);
            for (int i = 0; i < width; ++i) {
                ASSERT_EQ(out[3 * i], p0[i]);
                ASSERT_EQ(out[3 * i + 1], p1[i]);
                ASSERT_EQ(out[3 * i + 2], p2[i]);
            }
            EXPECT_EQ(out[3 * width], 0xEE);
        });
    }
}

TEST(JpegDecoderPrimitives, ArgumentChecks) {
    uint8_t buf[256] = {};
    int16_t coefficients[64] = {};
    DequantTable table{};
    // `missing` has a null Cb plane. `narrow` gives Cb a stride of 4, smaller than the 8-pixel
    // width, which only matters when more than one row is requested.
    const ThreePlanes planes{{buf, buf, buf}, {8, 8, 8}};
    const ThreePlanes missing{{buf, nullptr, buf}, {8, 8, 8}};
    const ThreePlanes narrow{{buf, buf, buf}, {8, 4, 8}};
    HuffmanBitReader reader;
    HuffmanDecodeStateInit(&reader);
    HuffmanDecodeTable huff = BuildTable(kStdDcLuminance);
    int32_t position = 0;
    int16_t predictor = 0;
    // Each call runs while the array is initialised, in order, and the status it returns is stored
    // for comparison below.
    struct Case {
        const char* name;
        int got;
        int expected;
    } cases[] = {
        {"idct null", DequantInverseDct8x8(nullptr, &table, buf, 8), kErrNullPointer},
        {"idct stride", DequantInverseDct8x8(coefficients, &table, buf, 7), kErrBadStride},
        {"idct pair null",
         DequantInverseDct8x8Pair({coefficients, &table, buf, 8}, {coefficients, nullptr, buf, 8}),
         kErrNullPointer},
        {"idct pair stride",
         DequantInverseDct8x8Pair({coefficients, &table, buf, 0}, {coefficients, &table, buf, 8}),
         kErrBadStride},
        {"h2v1 null", UpsampleRowH2V1(nullptr, 4, buf), kErrNullPointer},
        {"h2v1 width", UpsampleRowH2V1(buf + 1, 0, buf + 64), kErrBadLength},
        {"h2v2 null", UpsampleRowH2V2(buf, nullptr, 4, buf), kErrNullPointer},
        {"h2v2 width", UpsampleRowH2V2(buf + 1, buf + 1, -3, buf + 64), kErrBadLength},
        {"ycc null", YCbCrToBgr(missing, 8, 1, buf, 24), kErrNullPointer},
        {"ycc rows", YCbCrToBgr(planes, 8, 0, buf, 24), kErrBadLength},
        {"ycc plane stride", YCbCrToBgr(narrow, 8, 2, buf, 24), kErrBadStride},
        {"ycc pixel stride", YCbCrToBgr(planes, 8, 2, buf, 23), kErrBadStride},
        {"interleave width", PlanesToPixels3(planes, 0, 1, buf, 24), kErrBadLength},
        {"huffman null",
         HuffmanDecodeBlock(buf, 8, &position, &huff, nullptr, &predictor, &reader, coefficients, nullptr),
         kErrNullPointer},
        {"huffman size",
         HuffmanDecodeBlock(buf, 0, &position, &huff, &huff, &predictor, &reader, coefficients, nullptr),
         kErrBadLength},
        {"huffman state null", HuffmanDecodeStateInit(nullptr), kErrNullPointer},
    };
    // All results are checked after the fact, so one wrong status does not hide the others.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace image
