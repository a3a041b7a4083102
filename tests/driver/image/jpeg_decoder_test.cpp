// The MJPEG frame decoder against libjpeg-turbo on photo-like pictures, and its handling of every
// kind of bad frame a camera could send.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_decoder.h"
#include "jpeg_dec_pictures.h"

namespace image {
namespace {

using testing::Compare;
using testing::Decoder;
using testing::FindMarker;
using testing::MakePhotoPicture;
using testing::Picture;
using testing::TestJpegWriter;
using testing::TjDecode;
using testing::TjEncode;
using testing::WriterOptions;

// Describes one picture to encode: its size, a TJSAMP_* subsampling and a quality; name labels
// failures and the printed figures.
struct ReferenceCase {
    const char* name;
    int width;
    int height;
    int subsampling;  // TJSAMP_*
    int quality;
};

// Every sampling the decoder supports, at sizes that are and are not whole MCUs. The figures
// printed here are the ones quoted for the decoder. (Pictures whose chroma is at most 2 samples
// wide are left out: libjpeg-turbo replicates instead of filtering those.)
TEST(JpegDecoder, MatchesLibjpegTurbo) {
    // Sizes such as 101 x 77 leave partial MCUs on both edges, 48 x 17 has one row beyond a whole
    // MCU row, and 1 x 1 and 6 x 5 are smaller than one MCU.
    const ReferenceCase cases[] = {
        {"4:2:2 VGA q85", 640, 480, TJSAMP_422, 85}, {"4:2:2 odd size", 101, 77, TJSAMP_422, 85},
        {"4:2:0 VGA q85", 640, 480, TJSAMP_420, 85}, {"4:2:0 odd size", 99, 75, TJSAMP_420, 90},
        {"4:2:0 17 rows", 48, 17, TJSAMP_420, 75},   {"4:4:4 odd size", 75, 33, TJSAMP_444, 95},
        {"grey odd size", 83, 41, TJSAMP_GRAY, 85},  {"4:2:2 one pixel", 1, 1, TJSAMP_422, 85},
        {"4:2:0 6 x 5", 6, 5, TJSAMP_420, 50},       {"4:2:2 q100", 160, 120, TJSAMP_422, 100},
    };
    for (const ReferenceCase& c : cases) {
        // The seed depends on the size, so each case gets its own picture, e.g. 640 * 31 + 480 =
        // 20320.
        const Picture picture =
            MakePhotoPicture(c.width, c.height, static_cast<uint32_t>(c.width * 31 + c.height));
        const std::vector<uint8_t> jpeg =
            TjEncode(picture, c.subsampling, c.quality, c.subsampling == TJSAMP_GRAY ? TJPF_GRAY : TJPF_BGR);
        ASSERT_FALSE(jpeg.empty()) << c.name;
        const Picture reference = TjDecode(jpeg);
        std::vector<uint8_t> first;
        // Each variant decodes with a fresh Decoder. Variant 0's output is kept, and every other
        // variant must match it byte for byte.
        for (int32_t index = 0; index <= MaxSupportedDispatchIndex(); ++index) {
            ForceDispatchIndex(index);
            Decoder decoder;
            Picture ours;
            ASSERT_EQ(decoder.Decode(jpeg, &ours), 0) << c.name << " error " << decoder.state.lastError;
            EXPECT_EQ(ours.width, c.width);
            EXPECT_EQ(ours.height, c.height);
            // Rows are padded to a multiple of 4 bytes, e.g. width 101 gives 303 bytes, rounded up
            // to 304.
            EXPECT_EQ(decoder.state.outStride, (3 * c.width + 3) & ~3);
            const auto cmp = Compare(ours, reference);
            // The bounds allow for rounding differences between the two decoders' IDCT and
            // upsampling.
            EXPECT_GE(cmp.psnr, 45.0) << c.name;
            EXPECT_LE(cmp.maxDiff, 4) << c.name;
            if (index == 0) {
                first = ours.bgr;
                if (cmp.maxDiff == 0) {
                    std::printf("[ figures  ] %-16s identical to libjpeg-turbo\n", c.name);
                } else {
                    std::printf("[ figures  ] %-16s PSNR %5.1f dB, max diff %d\n", c.name, cmp.psnr,
                                cmp.maxDiff);
                }
            } else {
                EXPECT_EQ(ours.bgr, first)
                    << c.name << ": variant " << index << " differs from the generic code";
            }
            EXPECT_EQ(decoder.heap.live, 1) << "only the table store outlives a frame";
        }
        // Resets the dispatch so later tests start on the generic code.
        ForceDispatchIndex(0);
    }
}

// Frames with restart intervals (DRI and RST markers): DC predictors restart at 0 at each marker,
// or everything after the first marker would come out wrong.
TEST(JpegDecoder, RestartIntervals) {
    const Picture picture = MakePhotoPicture(72, 40, 5);
    struct Case {
        const char* name;
        WriterOptions options;
    } cases[] = {
        {"4:2:2 every 4 MCUs", {.hSampling = 2, .vSampling = 1, .restartInterval = 4}},
        {"4:2:0 every MCU", {.hSampling = 2, .vSampling = 2, .restartInterval = 1}},
        {"4:4:4 every 7 MCUs, crossing rows", {.hSampling = 1, .vSampling = 1, .restartInterval = 7}},
        {"grey every 9 MCUs", {.grey = true, .restartInterval = 9}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> jpeg = TestJpegWriter::Encode(picture, c.options);
        // TurboJPEG decodes the writer's own output, so the two decoders are compared on the same
        // bytes; the width check shows TurboJPEG accepted the frame.
        const Picture reference = TjDecode(jpeg);
        ASSERT_EQ(reference.width, 72) << c.name;
        Decoder decoder;
        Picture ours;
        ASSERT_EQ(decoder.Decode(jpeg, &ours), 0) << c.name;
        // The DRI value must be recorded in the state.
        EXPECT_EQ(decoder.state.restartInterval, c.options.restartInterval);
        const auto cmp = Compare(ours, reference);
        EXPECT_LE(cmp.maxDiff, 4) << c.name;
        EXPECT_GE(cmp.psnr, 45.0) << c.name;
    }
}

// Damage inside one restart interval costs only that interval: decoding picks up again at the next
// RST marker, in the middle of an MCU row as well.
TEST(JpegDecoder, ResynchronisesAtTheNextRestartMarker) {
    // At 2 x 1 sampling the MCUs are 16 x 8 pixels, giving 5 x 3 of them; the first RST follows
    // MCUs 0 and 1.
    const Picture picture = MakePhotoPicture(72, 24, 12);  // 5 MCUs a row, restart every 2
    std::vector<uint8_t> jpeg = TestJpegWriter::Encode(picture, {.restartInterval = 2});
    // The reference is decoded before the damage, so the comparison is against undamaged pixels.
    const Picture reference = TjDecode(jpeg);
    const int sos = FindMarker(jpeg, 0xDA);
    // Entropy data starts after the marker's 2 bytes plus the big-endian segment length, which
    // counts its own two bytes.
    const int dataStart = sos + 2 + (jpeg[sos + 2] << 8 | jpeg[sos + 3]);
    const int firstRst = FindMarker(jpeg, 0xD0);
    // Leaves room for damage between the first two bytes of data and the last two before the
    // marker.
    ASSERT_GT(firstRst - dataStart, 8);
    // Overwrites the inside of the first interval; 0xA5 is not 0xFF, so the damage cannot create a
    // marker.
    std::fill(jpeg.begin() + dataStart + 2, jpeg.begin() + firstRst - 2, 0xA5);
    Decoder decoder;
    Picture ours;
    ASSERT_EQ(decoder.Decode(jpeg, &ours), 0);
    const int rowBytes = 72 * 3;
    for (int y = 0; y < 24; ++y) {
        // In the first MCU row, MCUs 0 and 1 are damaged; pixel 33 on depends only on MCUs 2 to 4.
        const int from = y < 8 ? 34 * 3 : 0;
        EXPECT_EQ(
            0, memcmp(&ours.bgr[y * rowBytes + from], &reference.bgr[y * rowBytes + from], rowBytes - from))
            << "row " << y;
    }
}

// Cameras send no DHT and rely on the typical tables; a frame's own DHT is ignored on the driver
// path and used only when asked for (the decoder was not preloaded).
TEST(JpegDecoder, HuffmanTableSources) {
    const Picture picture = MakePhotoPicture(64, 32, 9);
    // TurboJPEG's decode of a frame without DHT is the baseline every case is measured against.
    const Picture plain = TjDecode(TestJpegWriter::Encode(picture, {}));
    ASSERT_EQ(plain.width, 64);
    struct Case {
        const char* name;
        WriterOptions options;
        bool preload;
        bool matches;
    } cases[] = {
        {"no DHT, preloaded", {}, true, true},
        {"no DHT, frame tables fall back to the typical ones", {}, false, true},
        {"differing DHT is ignored when preloaded", {.writeDht = true, .swapInDht = true}, true, true},
        {"frame tables decode data coded with the frame's DHT",
         {.writeDht = true, .swapInDht = true, .swapInData = true},
         false,
         true},
        {"preloaded tables cannot decode data coded with another table",
         {.writeDht = true, .swapInDht = true, .swapInData = true},
         true,
         false},
    };
    // With preload, a frame coded with the swapped table is expected to decode with return code 0
    // but differ from plain, rather than fail.
    for (const Case& c : cases) {
        Decoder decoder(c.preload);
        Picture ours;
        ASSERT_EQ(decoder.Decode(TestJpegWriter::Encode(picture, c.options), &ours), 0) << c.name;
        // Checks that the decode agrees with plain within 4 per byte exactly when the case says it
        // should.
        EXPECT_EQ(Compare(ours, plain).maxDiff <= 4, c.matches) << c.name;
    }
}

TEST(JpegDecoder, RowStrideRoundsUpToFourBytes) {
    const Picture picture = MakePhotoPicture(33, 10, 2);
    // Width 33 gives 99 bytes of pixels per row, which the stride rounds up to 100.
    const std::vector<uint8_t> jpeg = TjEncode(picture, TJSAMP_422, 85);
    Decoder decoder;
    // 16 spare bytes of 0xEE past the reported size expose any write beyond it.
    std::vector<uint8_t> dst(JpegDecodedSize(33, 10) + 16, 0xEE);
    int32_t w = 0, h = 0;
    ASSERT_EQ(DecodeMjpegFrame(static_cast<int32_t>(jpeg.size()), jpeg.data(), dst.data(),
                               JpegDecodedSize(33, 10), &w, &h, 0, &decoder.state),
              0);
    EXPECT_EQ(decoder.state.outStride, 100);
    // The last row carries no padding: nine 100-byte rows plus 99 bytes makes 999.
    EXPECT_EQ(JpegDecodedSize(33, 10), 100u * 9 + 99);
    const Picture reference = TjDecode(jpeg);
    for (int y = 0; y < 10; ++y) {
        EXPECT_EQ(0, memcmp(&dst[y * 100], &reference.bgr[y * 99], 99)) << "row " << y;
        if (y < 9) {
            // Padding bytes keep their old values, so only rows 0 to 8 have one to check.
            EXPECT_EQ(dst[y * 100 + 99], 0xEE) << "padding byte of row " << y << " was written";
        }
    }
    // The byte just past the last row must stay untouched.
    EXPECT_EQ(dst[JpegDecodedSize(33, 10)], 0xEE);
}

// The destination's capacity bounds the picture: a frame larger than the buffer is refused before
// anything is written, however its header came to say so.
TEST(JpegDecoder, RefusesPicturesTheDestinationCannotHold) {
    const Picture picture = MakePhotoPicture(64, 48, 4);
    const std::vector<uint8_t> jpeg = TjEncode(picture, TJSAMP_422, 85);
    // 64 * 3 is already a multiple of 4, so this is 192 * 48 = 9216.
    const uint32_t need = JpegDecodedSize(64, 48);
    struct Case {
        const char* name;
        uint32_t capacity;
        int result;
        int error;
    } cases[] = {
        {"exact fit", need, 0, kOk},
        {"one byte short", need - 1, 1, kErrTooLarge},
        {"nothing", 0, 1, kErrTooLarge},
    };
    for (const Case& c : cases) {
        Decoder decoder;
        // The 64 bytes of 0xA5 past need expose writes outside the picture.
        std::vector<uint8_t> dst(need + 64, 0xA5);
        int32_t w = -1, h = -1;
        EXPECT_EQ(DecodeMjpegFrame(static_cast<int32_t>(jpeg.size()), jpeg.data(), dst.data(), c.capacity, &w,
                                   &h, 0, &decoder.state),
                  c.result)
            << c.name;
        EXPECT_EQ(decoder.state.lastError, c.error) << c.name;
        if (c.result != 0) {
            // On refusal the reported size is zero and not one destination byte has changed.
            EXPECT_EQ(w * h, 0) << c.name;
            EXPECT_EQ(std::count(dst.begin(), dst.end(), 0xA5), static_cast<long>(dst.size())) << c.name;
        }
        // Holds in every case, the exact fit included.
        EXPECT_EQ(std::count(dst.begin() + need, dst.end(), 0xA5), 64) << c.name;
    }
}

// A small valid 4:2:2 frame to damage, with the offsets of its segments.
struct Frame {
    std::vector<uint8_t> bytes;
    int sof, sos, dqt, dht;

    Frame() {
        bytes = TjEncode(MakePhotoPicture(48, 32, 1), TJSAMP_422, 85);
        // Counting from the 0xFF, bytes 2 and 3 hold the length. In the SOF, +4 is the precision,
        // +5 and +6 the height, +7 and +8 the width, +9 the component count, and three bytes per
        // component follow from +10. In the SOS, +4 is the count, and each component's selector
        // and table byte follow from +5.
        sof = FindMarker(bytes, 0xC0);
        sos = FindMarker(bytes, 0xDA);
        dqt = FindMarker(bytes, 0xDB);
        dht = FindMarker(bytes, 0xC4);
    }
    // Inserts a segment (marker, then payload with its length computed) before the SOF.
    void InsertBeforeSof(uint8_t marker, const std::vector<uint8_t>& payload) {
        // The length counts itself and the payload, e.g. a 3-byte payload gives length 5.
        std::vector<uint8_t> seg = {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
                                    static_cast<uint8_t>(payload.size() + 2)};
        seg.insert(seg.end(), payload.begin(), payload.end());
        // The offsets are not updated: sof now addresses the inserted segment, and any offset
        // after it is off by that segment's size.
        bytes.insert(bytes.begin() + sof, seg.begin(), seg.end());
    }
};

struct ErrorCase {
    const char* name;
    std::function<void(Frame&)> damage;
    int error;
    // false makes the decoder build tables from the frame's DHT, which the DHT damage cases need.
    bool preload = true;
};

TEST(JpegDecoder, EachBadFrameGetsItsCode) {
    const ErrorCase cases[] = {
        {"DRI of length 5",
         [](Frame& f) {
             // A 3-byte payload gives length 5, where DRI has a fixed length of 4.
             f.InsertBeforeSof(0xDD, {0, 4, 0});
         },
         kErrSegmentLength},
        {"SOF0 precision 12", [](Frame& f) { f.bytes[f.sof + 4] = 12; }, kErrUnsupported},
        {"SOS names component 9", [](Frame& f) { f.bytes[f.sos + 5] = 9; }, kErrScanComponent},
        {"SOS names a component twice", [](Frame& f) { f.bytes[f.sos + 7] = f.bytes[f.sos + 5]; },
         kErrScanComponent},
        {"DQT table number 4", [](Frame& f) { f.bytes[f.dqt + 4] = 0x04; }, kErrQuantTableNumber},
        {"DQT shorter than its table", [](Frame& f) { f.InsertBeforeSof(0xDB, std::vector<uint8_t>(60, 1)); },
         kErrSegmentLength},
        {"five frame components", [](Frame& f) { f.bytes[f.sof + 9] = 5; }, kErrFrameComponents},
        {"zero sampling factor", [](Frame& f) { f.bytes[f.sof + 11] = 0x20; }, kErrFrameComponents},
        {"SOF length off by one", [](Frame& f) { f.bytes[f.sof + 3] += 1; }, kErrSegmentLength},
        {"4:1:1 sampling", [](Frame& f) { f.bytes[f.sof + 11] = 0x41; }, kErrUnsupported},
        {"chroma sampled like luma", [](Frame& f) { f.bytes[f.sof + 14] = 0x21; }, kErrUnsupported},
        {"progressive frame", [](Frame& f) { f.bytes[f.sof + 1] = 0xC2; }, kErrUnsupported},
        {"lossless with 3 components",
         [](Frame& f) {
             // Turns the SOF0 into an SOF3 marker with precision 8, leaving the 3 components in
             // place.
             f.bytes[f.sof + 1] = 0xC3;
             f.bytes[f.sof + 4] = 8;
         },
         kErrUnsupported},
        {"zero width",
         [](Frame& f) {
             // Clears both width bytes.
             f.bytes[f.sof + 7] = 0;
             f.bytes[f.sof + 8] = 0;
         },
         kErrUnsupported},
        {"zero height",
         [](Frame& f) {
             f.bytes[f.sof + 5] = 0;
             f.bytes[f.sof + 6] = 0;
         },
         kErrUnsupported},
        {"width over the maximum",
         [](Frame& f) {
             // Sets the width to 0x2001, which is 8193.
             f.bytes[f.sof + 7] = 0x20;
             f.bytes[f.sof + 8] = 0x01;
         },
         kErrUnsupported},
        {"scan of 0 components", [](Frame& f) { f.bytes[f.sos + 4] = 0; }, kErrScanComponentCount},
        {"scan of 5 components", [](Frame& f) { f.bytes[f.sos + 4] = 5; }, kErrScanComponentCount},
        {"scan of 1 of 3 components", [](Frame& f) { f.bytes[f.sos + 4] = 1; }, kErrUnsupported},
        {"SOS length off by one", [](Frame& f) { f.bytes[f.sos + 3] += 1; }, kErrSegmentLength},
        {"scan uses DC table 2", [](Frame& f) { f.bytes[f.sos + 6] = 0x22; }, kErrStep},
        {"component uses undefined quantisation table", [](Frame& f) { f.bytes[f.sof + 12] = 3; }, kErrStep},
        {"YCCK has no B, G, R form",
         [](Frame& f) {
             // An Adobe APP14 segment with transform 2 in front of the 3-component frame.
             f.InsertBeforeSof(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2});
         },
         kErrUnsupported},
        {"cut inside the headers", [](Frame& f) { f.bytes.resize(f.sos + 6); }, kErrTruncated},
        {"segment longer than the data", [](Frame& f) { f.bytes.resize(f.dqt + 20); }, kErrTruncated},
        {"only fill bytes after SOI",
         [](Frame& f) {
             // After SOI only 0xFF fill bytes follow, so no marker code ever arrives.
             f.bytes = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF};
         },
         kErrTruncated},
        {"EOI before any scan",
         [](Frame& f) {
             // A well-formed SOI and EOI with no frame between them.
             f.bytes = {0xFF, 0xD8, 0xFF, 0xD9};
         },
         kErrTruncated},
        {"segment length 1",
         [](Frame& f) {
             // Inserts an empty APP5; sof now points at it, so +3 sets its length to 1, less than
             // the length field itself.
             f.InsertBeforeSof(0xE5, {});
             f.bytes[f.sof + 3] = 1;
         },
         kErrSegmentLength},
        {"grey sampled 2 x 1",
         [](Frame& f) {
             // One component, a SOF length of 8 + 3 = 11, and luma sampling 2 x 1.
             f.bytes[f.sof + 9] = 1;
             f.bytes[f.sof + 3] = 11;
             f.bytes[f.sof + 11] = 0x21;
         },
         kErrGreySampling},
        {"DHT over 256 codes", [](Frame& f) { f.bytes[f.dht + 5 + 15] = 250; }, kErrHuffmanTable, false},
        {"DHT table number 4", [](Frame& f) { f.bytes[f.dht + 4] = 0x04; }, kErrHuffmanTable, false},
        {"DHT counts beyond its values", [](Frame& f) { f.bytes[f.dht + 5 + 8] += 40; }, kErrHuffmanTable,
         false},
        {"DHT with too many short codes",
         [](Frame& f) {
             f.bytes[f.dht + 5] = 2;  // two 1-bit codes, then 1 + 3 more: still 12 values
             f.bytes[f.dht + 7] = 3;
         },
         kErrStep, false},
    };
    for (const ErrorCase& c : cases) {
        // Each case damages a fresh copy of the frame.
        Frame frame;
        ASSERT_GT(frame.sof, 0);
        c.damage(frame);
        Decoder decoder(c.preload);
        Picture out;
        // Every bad frame must fail with 1, set its own code in lastError and report a zero-sized
        // picture.
        EXPECT_EQ(decoder.Decode(frame.bytes, &out), 1) << c.name;
        EXPECT_EQ(decoder.state.lastError, c.error) << c.name;
        EXPECT_EQ(out.width * out.height, 0) << c.name;
        // Without preload, a table store stays live only if one was allocated for the frame's
        // tables.
        EXPECT_EQ(decoder.heap.live, c.preload ? 1 : (decoder.state.huffmanStore != nullptr ? 1 : 0))
            << c.name;
    }
}

TEST(JpegDecoder, CallerErrors) {
    Frame frame;
    Decoder decoder;
    uint8_t dst[16];
    // w and h start at 7, so the check shows they were reset.
    int32_t w = 7, h = 7;
    const int32_t n = static_cast<int32_t>(frame.bytes.size());
    EXPECT_EQ(DecodeMjpegFrame(n, frame.bytes.data(), dst, 16, &w, &h, 0, nullptr), 1);
    EXPECT_EQ(w * h, 0);
    EXPECT_EQ(DecodeMjpegFrame(n, nullptr, dst, 16, &w, &h, 0, &decoder.state), 1);
    EXPECT_EQ(decoder.state.lastError, kErrNullPointer);
    EXPECT_EQ(DecodeMjpegFrame(0, frame.bytes.data(), dst, 16, &w, &h, 0, &decoder.state), 1);
    EXPECT_EQ(decoder.state.lastError, kErrBadLength);
    EXPECT_EQ(LoadStandardHuffmanTables(nullptr), kErrNoState);
}

// Every allocation the decoder makes can fail; each failure fails the frame (or the table load)
// cleanly, and nothing stays allocated.
TEST(JpegDecoder, AllocationFailures) {
    for (int failAt = 0; failAt < 2; ++failAt) {
        testing::HeapMemory heap;
        heap.failAt = failAt;
        JpegDecoderState state{};
        SetJpegDecoderMemory(&state, heap.Source());
        // The table load's allocation is request 0. Failing it fails the load and leaves nothing
        // live; with failAt 1 that request is never reached and the store survives.
        EXPECT_EQ(LoadStandardHuffmanTables(&state), failAt == 0 ? kErrStep : kOk);
        EXPECT_EQ(state.standardTablesPreloaded, failAt == 0 ? 0 : 1);
        EXPECT_EQ(heap.live, failAt == 0 ? 0 : 1);
        ReleaseHuffmanTables(&state);
    }
    Frame frame;
    // The COM segment adds one more allocation to the frame's list, listed on the line below.
    frame.InsertBeforeSof(0xFE, {'c', 'a', 'm'});
    // Each pass fails a different one of the three allocations, and each failure must report
    // kErrNoMemory.
    for (int failAt = 0; failAt < 3; ++failAt) {
        Decoder decoder(false);  // frame tables: the table store, the comment, the MCU-row buffers
        decoder.heap.failAt = failAt;
        Picture out;
        EXPECT_EQ(decoder.Decode(frame.bytes, &out), 1) << failAt;
        EXPECT_EQ(decoder.state.lastError, kErrNoMemory) << failAt;
        // Releasing the tables must leave nothing live, which shows that partial allocations were
        // freed.
        ReleaseHuffmanTables(&decoder.state);
        EXPECT_EQ(decoder.heap.live, 0) << failAt;
    }
    JpegDecoderState bare{};  // no memory source at all
    std::vector<uint8_t> dst(64 * 64 * 3);
    int32_t w, h;
    EXPECT_EQ(DecodeMjpegFrame(static_cast<int32_t>(frame.bytes.size()), frame.bytes.data(), dst.data(),
                               static_cast<uint32_t>(dst.size()), &w, &h, 0, &bare),
              1);
    // Without a memory source, decoding with frame tables fails as an allocation failure.
    EXPECT_EQ(bare.lastError, kErrNoMemory);
}

// A frame cut inside its entropy data still decodes: the rows before the cut are right, the rest
// keep what the buffers held, and nothing is read past the end.
TEST(JpegDecoder, TruncatedEntropyDataStillGivesAPicture) {
    const Picture picture = MakePhotoPicture(96, 64, 8);
    for (const WriterOptions& options :
         {WriterOptions{}, WriterOptions{.vSampling = 2}, WriterOptions{.restartInterval = 3}}) {
        const std::vector<uint8_t> full = TestJpegWriter::Encode(picture, options);
        const Picture reference = TjDecode(full);
        const int sos = FindMarker(full, 0xDA);
        // Keeps the headers and the first half of the entropy data; the EOI is lost with the
        // second half.
        std::vector<uint8_t> cut(full.begin(),
                                 full.begin() + sos + (static_cast<int>(full.size()) - sos) / 2);
        Decoder decoder;
        Picture ours;
        ASSERT_EQ(decoder.Decode(cut, &ours), 0);
        // The first MCU row (16 rows at most) was decoded from complete data.
        EXPECT_EQ(0, memcmp(ours.bgr.data(), reference.bgr.data(), 96 * 3 * 6));
        // The cut must change some pixels, or the missing data would never have been reached.
        EXPECT_NE(ours.bgr, reference.bgr);
    }
}

// Random damage to a valid frame never crashes, hangs or touches memory outside the buffers (the
// sanitiser build checks the last part); the fuzz target explores this much further.
TEST(JpegDecoder, SurvivesRandomDamage) {
    Frame frame;
    std::mt19937 rng(99);
    for (int round = 0; round < 600; ++round) {
        std::vector<uint8_t> bytes = frame.bytes;
        // Between 1 and 8 edits per round.
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0:
                    // Each edit writes a random byte, forces a 0xFF that may start a false marker,
                    // or truncates just past the position.
                    bytes[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    bytes[at] = 0xFF;
                    break;
                default:
                    bytes.resize(at + 1);
                    break;
            }
        }
        // Alternates between preloaded and frame-supplied tables.
        Decoder decoder(round % 2 == 0);
        Picture out;
        const int rc = decoder.Decode(bytes, &out);
        EXPECT_TRUE(rc == 0 || rc == 1);
        // Whatever the outcome, at most the table store remains allocated.
        EXPECT_EQ(decoder.heap.live, decoder.state.huffmanStore != nullptr ? 1 : 0);
    }
}

TEST(JpegDecoder, ReadsApplicationSegments) {
    Frame frame;
    // Adds an Adobe APP14 with version 100, flags0 0x8000 and transform 1 beside TurboJPEG's JFIF
    // APP0, and the decoder must record both.
    frame.InsertBeforeSof(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0x80, 0, 0, 0, 1});
    Decoder decoder;
    Picture out;
    ASSERT_EQ(decoder.Decode(frame.bytes, &out), 0);
    EXPECT_EQ(decoder.state.jfifPresent, 1);
    EXPECT_EQ(decoder.state.jfifMajor, 1);
    EXPECT_EQ(decoder.state.adobePresent, 1);
    EXPECT_EQ(decoder.state.adobeVersion, 100);
    EXPECT_EQ(decoder.state.adobeFlags0, 0x8000);
    EXPECT_EQ(decoder.state.adobeTransform, 1);
    EXPECT_EQ(decoder.state.colourSpace, kJpegColourYCbCr);
}

// Adobe transform 0 marks three components as R, G, B: they are written B, G, R without conversion.
TEST(JpegDecoder, AdobeRgbFramesAreInterleavedUnconverted) {
    Frame frame;
    // The same frame with an Adobe transform of 0.
    frame.InsertBeforeSof(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
    Decoder rgb, ycc;
    Picture asRgb, asYcc;
    ASSERT_EQ(rgb.Decode(frame.bytes, &asRgb), 0);
    // A second decoder reads the unmodified frame, so any difference comes from the colour-space
    // reading.
    ASSERT_EQ(ycc.Decode(Frame().bytes, &asYcc), 0);
    EXPECT_EQ(rgb.state.colourSpace, kJpegColourRgb);
    // The same samples, so the RGB reading puts the first component (luma) in the last byte.
    ASSERT_EQ(asRgb.bgr.size(), asYcc.bgr.size());
    EXPECT_NE(asRgb.bgr, asYcc.bgr);
}

TEST(JpegDecoder, ChoosesTheProcessorVariantOnceOnItsFirstFrame) {
    if (MaxSupportedDispatchIndex() < 1) {
        GTEST_SKIP() << "no vector variants on this processor";
    }
    Frame frame;
    Decoder decoder;
    Picture out;
    // Index 0 is forced first, so a later change must come from the processor class passed to
    // Decode.
    ForceDispatchIndex(0);
    ASSERT_EQ(decoder.Decode(frame.bytes, &out, 3), 0);  // AMD64 family 15 selects index 1
    EXPECT_EQ(DispatchIndex(), 1);
    ForceDispatchIndex(0);
    // A second frame on the same state keeps the forced index, because the variant is chosen only
    // on the first frame.
    ASSERT_EQ(decoder.Decode(frame.bytes, &out, 3), 0);
    EXPECT_EQ(DispatchIndex(), 0);
}

}  // namespace
}  // namespace image
