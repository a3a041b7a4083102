// Test helpers for the decoder: photo-like pictures, TurboJPEG as the reference codec, a heap
// memory source with failure injection, and a small baseline JPEG writer for the frame layouts
// TurboJPEG cannot produce (restart intervals, custom Huffman tables).
#pragma once

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/image/jpeg_decoder.h"
#include "driver/image/jpeg_std_tables.h"

namespace image::testing {

// A default Picture has an empty bgr, and Compare treats that as a total mismatch, so TjDecode can
// use one to report a failed decode.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgr;  // top-down, packed rows
};

// Smooth gradients, a texture, an edge-rich object and a little noise, like a camera picture.
inline Picture MakePhotoPicture(int width, int height, uint32_t seed) {
    // The size is computed in size_t, so width * height * 3 is not evaluated in int.
    Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    // The seed is spread by a multiply so nearby seeds give different noise streams; seed 0 gives
    // state 1.
    uint32_t state = seed * 2654435761u + 1;
    auto noise = [&state]() {
        // A linear congruential step. The top 8 bits are 0..255, so taking them modulo 9 and
        // subtracting 4 gives noise from -4 to 4.
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 24) % 9) - 4;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Positions are normalised to [0, 1), so the gradients span the whole picture at any
            // size.
            const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
            double b = 60 + 120 * fy + 30 * std::sin(fx * 9.0 + seed);
            double g = 90 + 80 * fx + 25 * std::sin((fx + fy) * 14.0);
            double r = 140 + 70 * std::cos(fy * 7.0 + seed) - 40 * fx;
            const double texture = 18 * std::sin(x * 0.9) * std::cos(y * 0.7);
            // The disc is centred at a third of the width and half the height, with radius width /
            // 5; integer division makes it vanish for widths under 5.
            const bool inDisc = (x - width / 3) * (x - width / 3) + (y - height / 2) * (y - height / 2) <
                                (width / 5) * (width / 5);
            if (inDisc) {
                r = 230, g = 40 + 30 * fy, b = 50;
            }
            // This checkerboard of 6-pixel squares in the right third overrides the disc, giving
            // hard near-white edges.
            if (x > width * 2 / 3 && ((x / 6 + y / 6) & 1)) {
                r = g = b = 245;
            }
            // Texture and noise are added after the overrides, so the disc and squares are
            // textured too. A braced list is evaluated left to right, so each channel draws its
            // noise in B, G, R order and the picture is the same on every run.
            const int v[3] = {static_cast<int>(b + texture) + noise(),
                              static_cast<int>(g + texture) + noise(),
                              static_cast<int>(r + texture) + noise()};
            for (int c = 0; c < 3; ++c) {
                // Out-of-range values are clamped, e.g. 245 + 18 + 4 = 267 is stored as 255.
                p.bgr[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<uint8_t>(v[c] < 0     ? 0
                                         : v[c] > 255 ? 255
                                                      : v[c]);
            }
        }
    }
    return p;
}

// Compresses with TurboJPEG at a TJSAMP_* subsampling and quality, using its accurate DCT. It
// returns an empty vector if compression fails.
inline std::vector<uint8_t> TjEncode(const Picture& p, int subsampling, int quality,
                                     int pixelFormat = TJPF_BGR) {
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> grey;
    const uint8_t* src = p.bgr.data();
    int pitch = p.width * 3;
    // For grey output the G channel alone serves as luma, at a pitch of one byte per pixel.
    if (pixelFormat == TJPF_GRAY) {
        grey.resize(static_cast<size_t>(p.width) * p.height);
        for (size_t i = 0; i < grey.size(); ++i) {
            grey[i] = p.bgr[3 * i + 1];
        }
        src = grey.data();
        pitch = p.width;
    }
    const int rc = tjCompress2(h, src, p.width, pitch, p.height, pixelFormat, &out, &size, subsampling,
                               quality, TJFLAG_ACCURATEDCT);
    std::vector<uint8_t> jpeg;
    // The library buffer is copied into the vector so that it can be handed back with tjFree.
    if (rc == 0) {
        jpeg.assign(out, out + size);
    }
    tjFree(out);
    tjDestroy(h);
    return jpeg;
}

// TurboJPEG's decode with its accurate integer IDCT and its default (triangle) upsampling.
inline Picture TjDecode(const std::vector<uint8_t>& jpeg) {
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, sub = 0, cs = 0;
    Picture p;
    // The header is read first to size the output. Any failure yields an empty Picture, which
    // Compare reports as maximally different.
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &cs) == 0) {
        p.width = w;
        p.height = ht;
        p.bgr.resize(static_cast<size_t>(w) * ht * 3);
        // A pitch of w * 3 gives packed rows that match Picture's layout.
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), p.bgr.data(), w, w * 3, ht, TJPF_BGR,
                          TJFLAG_ACCURATEDCT) != 0) {
            p = Picture{};
        }
    }
    tjDestroy(h);
    return p;
}

// A memory source over malloc that counts live blocks and can fail the n-th allocation.
struct HeapMemory {
    // Counts blocks handed out and not yet released. The tests expect 1 while only the table store
    // remains.
    int live = 0;
    // Counts every request, the failed one included, so failAt indexes requests from 0.
    int allocations = 0;
    int failAt = -1;  // index of the allocation that fails, -1 for none

    static void* Allocate(void* context, uint32_t bytes) {
        auto* self = static_cast<HeapMemory*>(context);
        // The post-increment compares the request's own index, e.g. failAt 1 lets the first
        // request through and fails the second. A failed request leaves live unchanged.
        if (self->allocations++ == self->failAt) {
            return nullptr;
        }
        ++self->live;
        return std::malloc(bytes);
    }
    static void Release(void* context, void* block) {
        --static_cast<HeapMemory*>(context)->live;
        std::free(block);
    }
    // Pairs the two static callbacks with this object as their context, so the HeapMemory must
    // outlive every state that uses the source.
    JpegDecoderMemory Source() { return JpegDecoderMemory{&Allocate, &Release, this}; }
};

// A decoder state with its memory and (optionally) the preloaded tables; released on destruction.
struct Decoder {
    // heap is constructed before state and is still alive when the destructor body releases the
    // tables through it.
    HeapMemory heap;
    JpegDecoderState state{};

    // With preload false, LoadStandardHuffmanTables is skipped; the tests use this to make the
    // decoder take its tables from the frame.
    explicit Decoder(bool preload = true) {
        SetJpegDecoderMemory(&state, heap.Source());
        if (preload) {
            LoadStandardHuffmanTables(&state);
        }
    }
    ~Decoder() { ReleaseHuffmanTables(&state); }

    // Decodes into a packed picture (the decoder's stride equals 3 * width when width % 4 == 0).
    int Decode(const std::vector<uint8_t>& jpeg, Picture* out, int32_t processorClass = 0) {
        // A 16 MiB destination (16 << 20 bytes), so capacity never limits the test pictures.
        std::vector<uint8_t> dst(16 << 20);
        // The values start at -1, so the error tests' width * height == 0 checks pass only if the
        // decoder resets them.
        int32_t w = -1, h = -1;
        const int rc = DecodeMjpegFrame(static_cast<int32_t>(jpeg.size()), jpeg.data(), dst.data(),
                                        static_cast<uint32_t>(dst.size()), &w, &h, processorClass, &state);
        out->width = w;
        out->height = h;
        out->bgr.clear();
        if (rc == 0) {
            // Rows are repacked from state.outStride to 3 * w, dropping the padding, so results
            // compare directly with TurboJPEG's packed output.
            for (int y = 0; y < h; ++y) {
                const uint8_t* row = dst.data() + static_cast<size_t>(y) * state.outStride;
                out->bgr.insert(out->bgr.end(), row, row + 3 * w);
            }
        }
        return rc;
    }
};

struct Comparison {
    double psnr = 0;
    int maxDiff = 0;
};

// Returns the PSNR over all bytes with a peak of 255, plus the largest absolute byte difference.
inline Comparison Compare(const Picture& a, const Picture& b) {
    Comparison c;
    if (a.bgr.size() != b.bgr.size() || a.bgr.empty()) {
        // 256 is above any possible byte difference, so a size mismatch or an empty picture fails
        // every maxDiff bound.
        c.maxDiff = 256;
        return c;
    }
    double sum = 0;
    for (size_t i = 0; i < a.bgr.size(); ++i) {
        const int d = std::abs(a.bgr[i] - b.bgr[i]);
        c.maxDiff = d > c.maxDiff ? d : c.maxDiff;
        sum += static_cast<double>(d) * d;
    }
    const double mse = sum / a.bgr.size();
    // Identical pictures report 99 dB instead of an infinite value; for example, mse 1 gives 10 *
    // log10(65025), about 48.1 dB.
    c.psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    return c;
}

// Offset of the first marker `code` (the 0xFF byte) in a frame, or -1.
inline int FindMarker(const std::vector<uint8_t>& jpeg, uint8_t code) {
    // The i + 1 < size condition keeps the read of the second byte in range. The scan does not
    // skip segments, so a matching byte pair inside a payload is found as well.
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Huffman codes of one table, indexed by symbol (T.81 C.2).
struct HuffmanCode {
    uint16_t code = 0;
    uint8_t length = 0;
};
struct HuffmanCodes {
    HuffmanCode codes[256];
};

// Assigns canonical codes: codes of one length are consecutive, and each step to the next length
// doubles the next code. For example, counts 0, 2, then 1 give the first two values 00 and 01 and
// the third 100. values must hold one entry per counted code, and symbols that are never listed
// keep length 0.
inline HuffmanCodes BuildCodes(const uint8_t counts[16], const uint8_t* values) {
    HuffmanCodes table{};
    int code = 0, k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
            // Indexing by symbol lets the encoder look up a category or run/size byte directly.
            table.codes[values[k]] = HuffmanCode{static_cast<uint16_t>(code), static_cast<uint8_t>(len)};
        }
        code <<= 1;
    }
    return table;
}

// Entropy-coded bytes with 0xFF stuffing; FlushBits pads with 1 bits.
struct BitSink {
    // Not owned; the vector must outlive the sink.
    std::vector<uint8_t>* out;
    uint32_t acc = 0;
    int bits = 0;

    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            // Bits enter most significant first, and acc is cleared after each full byte, so it
            // never holds more than 8 bits.
            acc = (acc << 1) | ((value >> i) & 1);
            if (++bits == 8) {
                out->push_back(static_cast<uint8_t>(acc));
                // A coded 0xFF is followed by 0x00 so that entropy data cannot be read as a
                // marker.
                if (acc == 0xFF) {
                    out->push_back(0);
                }
                acc = 0;
                bits = 0;
            }
        }
    }
    // Pads a partial byte with 1 bits, e.g. pending bits 101 become 10111111. Padding that
    // completes a 0xFF still gets its stuffed zero, because it goes through Put. Nothing is
    // written when no bits are pending.
    void Flush() {
        while (bits != 0) {
            Put(1, 1);
        }
    }
};

// Returns the number of bits in |v|, which is JPEG's size category: 0 for 0, 1 for ±1, and 3 for
// -5.
inline int MagnitudeCategory(int v) {
    int a = std::abs(v), n = 0;
    while (a) {
        ++n;
        a >>= 1;
    }
    return n;
}

// Codes one block given in zigzag order (T.81 F.1.2), updating the DC predictor.
inline void EncodeZigzagBlock(BitSink* sink, const int zz[64], int* pred, const HuffmanCodes& dc,
                              const HuffmanCodes& ac) {
    // Writes the low size bits of v, with a negative v stored as v + 2^size - 1, e.g. -5 at size 3
    // becomes 2 (010). Size 0 writes nothing.
    auto value = [sink](int v, int size) {
        if (size) {
            sink->Put(static_cast<uint32_t>(v < 0 ? v + (1 << size) - 1 : v), size);
        }
    };
    // DC is coded as the difference from the previous block of the same component, and that
    // block's value then becomes the predictor.
    const int diff = zz[0] - *pred;
    *pred = zz[0];
    const int dcSize = MagnitudeCategory(diff);
    sink->Put(dc.codes[dcSize].code, dc.codes[dcSize].length);
    value(diff, dcSize);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (zz[k] == 0) {
            ++run;
            continue;
        }
        // A run of more than 15 zeros is split with ZRL symbols (0xF0), each standing for 16
        // zeros, e.g. a run of 20 becomes one ZRL and then a run of 4.
        while (run > 15) {
            sink->Put(ac.codes[0xF0].code, ac.codes[0xF0].length);
            run -= 16;
        }
        const int size = MagnitudeCategory(zz[k]);
        // Run in the high nibble and size in the low, e.g. 2 zeros followed by a 5 give 0x23.
        const int rs = (run << 4) | size;
        sink->Put(ac.codes[rs].code, ac.codes[rs].length);
        value(zz[k], size);
        run = 0;
    }
    // Trailing zeros end with EOB (symbol 0x00); a block whose last coefficient is non-zero ends
    // without one.
    if (run > 0) {
        sink->Put(ac.codes[0].code, ac.codes[0].length);
    }
}

// A minimal baseline writer: JFIF YCbCr (or grey) with the K.1 quantisation tables, the typical
// Huffman tables, box-filtered chroma and an optional restart interval. It can also write a DHT
// segment, and code the data with a variant of the AC luminance table.
struct WriterOptions {
    int hSampling = 2;  // luma sampling factors; chroma is 1 x 1
    int vSampling = 1;
    // Writes one component; Run then forces 1 x 1 sampling, whatever hSampling and vSampling say.
    bool grey = false;
    // The number of MCUs between RST markers; 0 writes neither a DRI segment nor markers.
    int restartInterval = 0;
    // Without a DHT the frame carries no Huffman tables at all, so the reader must supply the
    // typical ones.
    bool writeDht = false;
    bool swapInDht = false;   // the DHT's AC luminance table trades the codes of run/size 0/1 and 0/2
    bool swapInData = false;  // the data is coded with that traded table
};

// Encode builds a fresh writer per call. Run writes the headers, the optional DHT and DRI segments
// and one interleaved scan into out_ through sink_, then EOI, and Encode returns the bytes.
class TestJpegWriter {
public:
    static std::vector<uint8_t> Encode(const Picture& p, const WriterOptions& o) {
        TestJpegWriter w(p, o);
        w.Run();
        return w.out_;
    }

private:
    // Only a reference to the picture is kept; Encode ensures it outlives the writer.
    TestJpegWriter(const Picture& p, const WriterOptions& o) : p_(p), o_(o) {}

    void Byte(int v) { out_.push_back(static_cast<uint8_t>(v)); }
    void Word(int v) {
        // JPEG segment fields are big-endian.
        Byte(v >> 8);
        Byte(v & 255);
    }

    // A forward DCT by the direct double sum over level-shifted samples; each coefficient is
    // divided by its quantiser and rounded to the nearest integer.
    void EncodeBlock(const double samples[64], const uint8_t* quantZigzag, int* pred, const HuffmanCodes& dc,
                     const HuffmanCodes& ac) {
        int zz[64];
        for (int v = 0; v < 8; ++v) {
            for (int u = 0; u < 8; ++u) {
                double s = 0;
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        s += (samples[y * 8 + x] - 128) * std::cos((2 * x + 1) * u * M_PI / 16) *
                             std::cos((2 * y + 1) * v * M_PI / 16);
                    }
                }
                // The factor 1/4, with 1/sqrt(2) for a zero horizontal or vertical frequency,
                // makes this the orthonormal 8 x 8 DCT.
                s *= 0.25 * (u == 0 ? M_SQRT1_2 : 1) * (v == 0 ? M_SQRT1_2 : 1);
                // Maps the row-major position to its zigzag index. This puts zz in the order
                // EncodeZigzagBlock expects and pairs each coefficient with the matching entry of
                // the zigzag-ordered quantisation table.
                const int k = kNaturalToZigzag[v * 8 + u];
                zz[k] = static_cast<int>(std::lround(s / quantZigzag[k]));
            }
        }
        EncodeZigzagBlock(&sink_, zz, pred, dc, ac);
    }

    double Plane(int c, int x, int y) const {
        // Coordinates past the edge repeat the last column or row, so partial MCUs are padded by
        // edge replication.
        x = x < p_.width ? x : p_.width - 1;
        y = y < p_.height ? y : p_.height - 1;
        const uint8_t* px = &p_.bgr[(static_cast<size_t>(y) * p_.width + x) * 3];
        const double b = px[0], g = px[1], r = px[2];
        if (c == 0) {
            // Full-range YCbCr computed from B, G and R. Chroma carries the +128 offset, and luma
            // is left unshifted because EncodeBlock subtracts 128 from every sample.
            return 0.299 * r + 0.587 * g + 0.114 * b;
        }
        return c == 1 ? -0.168736 * r - 0.331264 * g + 0.5 * b + 128
                      : 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
    }

    // The block of component c at block coordinates (bx, by) in its own (downsampled) plane.
    void Block(int c, int bx, int by, double out[64]) const {
        // Luma maps pixels 1:1, while each chroma sample averages an hSampling x vSampling box of
        // full-resolution values, e.g. a pair of horizontal neighbours for 2 x 1.
        const int fx = c == 0 ? 1 : o_.hSampling, fy = c == 0 ? 1 : o_.vSampling;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                double s = 0;
                for (int j = 0; j < fy; ++j) {
                    for (int i = 0; i < fx; ++i) {
                        s += Plane(c, (bx * 8 + x) * fx + i, (by * 8 + y) * fy + j);
                    }
                }
                out[y * 8 + x] = s / (fx * fy);
            }
        }
    }

    // info holds the class in the high nibble (0 for DC, 1 for AC) and the table number in the
    // low. The length counts itself, the info byte, the 16 counts and the values, e.g. 2 + 1 + 16
    // + 162 = 181.
    void WriteDht(int info, const StdHuffmanTable& t, const uint8_t* values) {
        Word(0xFFC4);
        Word(2 + 1 + 16 + t.valueCount);
        Byte(info);
        for (int i = 0; i < 16; ++i) {
            Byte(t.counts[i]);
        }
        for (int i = 0; i < t.valueCount; ++i) {
            Byte(values[i]);
        }
    }

    // Writes SOI, a JFIF APP0, both quantisation tables in one DQT and a baseline SOF0. Only
    // component 1 takes the given sampling and table 0; the others are 1 x 1 and use table 1.
    void WriteHeaders(int comps, int h, int v) {
        Word(0xFFD8);
        Word(0xFFE0);
        // 16 is the 2 length bytes plus the 14 bytes listed below.
        Word(16);
        for (int b : {int{'J'}, int{'F'}, int{'I'}, int{'F'}, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}) {
            Byte(b);
        }
        Word(0xFFDB);
        // Each table takes one precision/number byte plus 64 values, so the length is 2 + 65 * 2 =
        // 132.
        Word(2 + 65 * 2);
        Byte(0);
        for (int k = 0; k < 64; ++k) {
            Byte(kStdLuminanceQuant[k]);
        }
        Byte(1);
        for (int k = 0; k < 64; ++k) {
            Byte(kStdChrominanceQuant[k]);
        }
        Word(0xFFC0);
        // 8 fixed bytes (length, precision, height, width and count) plus 3 per component: 17 for
        // colour, 11 for grey.
        Word(8 + 3 * comps);
        Byte(8);
        Word(p_.height);
        Word(p_.width);
        Byte(comps);
        for (int c = 0; c < comps; ++c) {
            Byte(c + 1);
            // For example, 2 x 1 luma sampling writes 0x21.
            Byte(c == 0 ? (h << 4) | v : 0x11);
            Byte(c == 0 ? 0 : 1);
        }
    }

    void Run() {
        const int comps = o_.grey ? 1 : 3;
        // Grey forces 1 x 1, so each MCU is a single 8 x 8 luma block.
        const int h = o_.grey ? 1 : o_.hSampling, v = o_.grey ? 1 : o_.vSampling;
        WriteHeaders(comps, h, v);
        std::vector<uint8_t> acLum(kStdAcLuminance.values, kStdAcLuminance.values + 162);
        std::vector<uint8_t> acSwapped = acLum;
        // BuildCodes hands out codes in value order, so swapping the first two values swaps the
        // codes of those two symbols while the counts stay valid.
        std::swap(acSwapped[0], acSwapped[1]);
        if (o_.writeDht) {
            WriteDht(0x00, kStdDcLuminance, kStdDcLuminance.values);
            // Only the AC luminance table can differ from the standard. swapInDht without
            // swapInData gives a DHT that does not match the data.
            WriteDht(0x10, kStdAcLuminance, o_.swapInDht ? acSwapped.data() : acLum.data());
            WriteDht(0x01, kStdDcChrominance, kStdDcChrominance.values);
            WriteDht(0x11, kStdAcChrominance, kStdAcChrominance.values);
        }
        if (o_.restartInterval > 0) {
            Word(0xFFDD);
            Word(4);
            // The DRI segment has a fixed length of 4, followed by the interval.
            Word(o_.restartInterval);
        }
        Word(0xFFDA);
        // The length is 6 fixed bytes plus 2 per component. Component 1 uses DC and AC tables 0,
        // the others tables 1.
        Word(6 + 2 * comps);
        Byte(comps);
        for (int c = 0; c < comps; ++c) {
            Byte(c + 1);
            Byte(c == 0 ? 0x00 : 0x11);
        }
        // Spectral selection 0..63 and successive approximation 0, the values a baseline scan
        // uses.
        Byte(0);
        Byte(63);
        Byte(0);
        const HuffmanCodes dc[2] = {BuildCodes(kStdDcLuminance.counts, kStdDcLuminance.values),
                                    BuildCodes(kStdDcChrominance.counts, kStdDcChrominance.values)};
        const HuffmanCodes ac[2] = {
            BuildCodes(kStdAcLuminance.counts, o_.swapInData ? acSwapped.data() : acLum.data()),
            BuildCodes(kStdAcChrominance.counts, kStdAcChrominance.values)};
        const int mcuW = 8 * h, mcuH = 8 * v;
        // Both counts round up, e.g. 72 x 40 at 2 x 1 gives 16 x 8 MCUs, 5 across and 5 down.
        const int mcusX = (p_.width + mcuW - 1) / mcuW, mcusY = (p_.height + mcuH - 1) / mcuH;
        int pred[3] = {0, 0, 0};
        int sinceRestart = 0, restartIndex = 0;
        for (int my = 0; my < mcusY; ++my) {
            for (int mx = 0; mx < mcusX; ++mx) {
                // A marker goes before an MCU once a full interval has been coded since the last
                // one, so there is none before the first MCU or after the last. The partial byte
                // is padded first, RST numbers cycle from D0 to D7, and every DC predictor
                // restarts at 0.
                if (o_.restartInterval > 0 && sinceRestart == o_.restartInterval) {
                    sink_.Flush();
                    Byte(0xFF);
                    Byte(0xD0 + (restartIndex++ & 7));
                    pred[0] = pred[1] = pred[2] = 0;
                    sinceRestart = 0;
                }
                double block[64];
                // The luma blocks of an MCU come in raster order, h across and v down, followed by
                // one block of each chroma component.
                for (int by = 0; by < v; ++by) {
                    for (int bx = 0; bx < h; ++bx) {
                        Block(0, mx * h + bx, my * v + by, block);
                        EncodeBlock(block, kStdLuminanceQuant, &pred[0], dc[0], ac[0]);
                    }
                }
                for (int c = 1; c < comps; ++c) {
                    Block(c, mx, my, block);
                    EncodeBlock(block, kStdChrominanceQuant, &pred[c], dc[1], ac[1]);
                }
                ++sinceRestart;
            }
        }
        // Pads the final partial byte before EOI.
        sink_.Flush();
        Word(0xFFD9);
    }

    const Picture& p_;
    WriterOptions o_;
    std::vector<uint8_t> out_;
    // Points at out_, so bytes from Byte and from the sink land in one buffer in the order they
    // are written.
    BitSink sink_{&out_};
};

}  // namespace image::testing
