/*
 * Parses configuration descriptors without the builder's help and checks them against the default
 * camera and a set of profile variants. Summarise walks the descriptors in order and remembers the
 * class, subclass and alternate setting of the latest interface descriptor. It judges every later
 * descriptor by those, handing class-specific streaming descriptors to ParseStreaming, which hands
 * frame descriptors to ParseFrame. Each count and total length is recomputed from what was
 * actually seen, and mismatches go into Summary::errors. Each test therefore first demands an
 * empty error list and only then inspects fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "camera_helpers.h"
#include "virtualcam/descriptors.h"

namespace {

using namespace vctest;
using virtualcam::DescriptorPlace;
using virtualcam::Profile;

// One frame descriptor: its bFrameIndex, its size and its discrete intervals in 100-ns units; the
// intervals stay empty when the descriptor declares a continuous range.
struct Frame {
    uint8_t index = 0;
    uint16_t width = 0, height = 0;
    std::vector<uint32_t> intervals;
};

// One format descriptor together with the frame, still and colour descriptors that follow it;
// declaredFrames is its frame count, compared later with frames.size(), and guid stays empty for
// MJPEG.
struct Format {
    uint8_t subtype = 0, index = 0, declaredFrames = 0;
    std::vector<uint8_t> guid;
    std::vector<Frame> frames;
    std::vector<std::pair<uint16_t, uint16_t>> stills;
    bool colour = false;
};

// What a host learns from the configuration descriptor, read without the builder's help; `errors`
// collects every count or length that disagrees with what it describes.
struct Summary {
    std::vector<std::string> errors;
    uint8_t numInterfaces = 0;
    std::set<uint8_t> interfaceNumbers;
    std::map<uint8_t, Descriptor> entities;  // by unit or terminal id
    std::vector<Descriptor> controlEndpoints, iads, vendor;
    std::vector<Format> formats;
    // bNumFormats and the still capture method, both taken from the input header.
    uint8_t declaredFormats = 0, stillMethod = 0;
    // wMaxPacketSize of each streaming alternate setting's endpoint, in the order seen, starting
    // at setting 1.
    std::vector<uint16_t> altPackets;
};

// All three frame kinds keep the index at 3, width and height at 5 and 7, and the interval list at
// 26; only the interval count moves, to 21 for frame-based frames and 25 otherwise.
void ParseFrame(Format& format, const Descriptor& d, Summary& s) {
    const auto& b = d.bytes;
    Frame frame{b[3], Le16(b, 5), Le16(b, 7), {}};
    const bool frameBased = d.subtype() == 0x11;
    const uint8_t count = frameBased ? b[21] : b[25];
    // A count of zero means a continuous range of three dwords (min, max, step): five discrete
    // intervals need 26 + 20 = 46 bytes, a range needs 38. On a mismatch the frame is dropped,
    // which also trips the frame-count check in Summarise.
    if (b.size() != 26u + 4u * (count == 0 ? 3 : count)) {
        s.errors.push_back("frame bLength does not match its intervals");
        return;
    }
    for (uint8_t i = 0; i < count; ++i) {
        frame.intervals.push_back(Le32(b, 26 + 4 * i));
    }
    format.frames.push_back(frame);
}

// `measured` adds up the length of every class-specific streaming descriptor so that Summarise can
// compare it with the input header's wTotalLength.
void ParseStreaming(const Descriptor& d, Summary& s, size_t& measured) {
    const auto& b = d.bytes;
    measured += b.size();
    switch (d.subtype()) {
        case 0x01:
            s.declaredFormats = b[3];
            s.stillMethod = b[9];
            // The header restarts the tally at its own length, discarding anything counted before
            // it.
            measured = b.size();
            break;
        case 0x04:
        case 0x06:
        case 0x10:
            // Uncompressed, MJPEG and frame-based formats keep bFormatIndex at 3 and the frame
            // count at 4; the 16-byte GUID at 5 is absent from MJPEG.
            s.formats.push_back({d.subtype(), b[3], b[4], {}, {}, {}, false});
            if (d.subtype() != 0x06) {
                s.formats.back().guid.assign(b.begin() + 5, b.begin() + 21);
            }
            break;
        case 0x05:
        case 0x07:
        case 0x11:
            // A frame that comes before any format is ignored.
            if (!s.formats.empty()) {
                ParseFrame(s.formats.back(), d, s);
            }
            break;
        case 0x03:
            // b[4] sizes of four bytes each start at 5 and are followed by a compression count and
            // that many bytes: two sizes and one pattern make 6 + 8 + 1 = 15.
            if (s.formats.empty() || b.size() != 6u + 4u * b[4] + b[5 + 4 * b[4]]) {
                s.errors.push_back("still image descriptor misplaced or mis-sized");
                break;
            }
            for (uint8_t i = 0; i < b[4]; ++i) {
                s.formats.back().stills.push_back({Le16(b, 5 + 4 * i), Le16(b, 7 + 4 * i)});
            }
            break;
        case 0x0D:
            if (!s.formats.empty()) {
                // A colour matching descriptor marks the format it follows.
                s.formats.back().colour = true;
            }
            break;
        default:
            break;
    }
}

// The first descriptor that Walk returns must be the configuration descriptor, and its
// wTotalLength must equal the length of the whole buffer.
Summary Summarise(const std::vector<uint8_t>& config) {
    Summary s;
    const std::vector<Descriptor> all = Walk(config);
    if (all.empty() || all[0].type() != 2 || Le16(config, 2) != config.size()) {
        s.errors.push_back("configuration does not walk to its wTotalLength");
        return s;
    }
    s.numInterfaces = config[4];
    // Class, subclass and alternate setting of the most recent interface descriptor; every
    // descriptor after it is attributed to that interface.
    uint8_t cls = 0, subclass = 0, alt = 0;
    size_t vcDeclared = 0, vcMeasured = 0, vsDeclared = 0, vsMeasured = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        const Descriptor& d = all[i];
        const auto& b = d.bytes;
        if (d.type() == 0x04) {
            cls = b[5], subclass = b[6], alt = b[3];
            // Distinct interface numbers only, so several alternate settings of one interface
            // count once against bNumInterfaces.
            s.interfaceNumbers.insert(b[2]);
        } else if (d.type() == 0x0B) {
            s.iads.push_back(d);
        } else if (d.type() == 0x41) {
            s.vendor.push_back(d);
            // A vendor descriptor adds to a header's tally only after that header has been seen.
            // One placed before the IAD or before a header therefore leaves both totals untouched.
            vcMeasured += (cls == 0x0E && subclass == 1 && vcDeclared) ? b.size() : 0;
            vsMeasured += (cls == 0x0E && subclass == 2 && vsDeclared) ? b.size() : 0;
        } else if (d.type() == 0x05 && cls == 0x0E && subclass == 1) {
            s.controlEndpoints.push_back(d);
        } else if (d.type() == 0x05 && cls == 0x0E && subclass == 2) {
            // Streaming endpoints must come one per alternate setting, in order 1, 2, 3 and on;
            // setting 0 has none.
            if (alt != s.altPackets.size() + 1) {
                s.errors.push_back("streaming endpoint outside its alternate setting");
            }
            // Kept as written, including the additional-transaction bits 11 and 12.
            s.altPackets.push_back(Le16(b, 4));
        } else if (d.type() == 0x24 && cls == 0x0E && subclass == 1) {
            if (d.subtype() == 0x01) {
                // wTotalLength sits at 5 in the VC header but at 4 in the VS input header; the VC
                // tally restarts at the header's own length.
                vcDeclared = Le16(b, 5);
                vcMeasured = b.size();
            } else {
                vcMeasured += b.size();
                // Units and terminals are keyed by the id at b[3]; a second one with the same id
                // is an error and the first stays in the map.
                if (!s.entities.emplace(b[3], d).second) {
                    s.errors.push_back("two entities share an id");
                }
            }
        } else if (d.type() == 0x24 && cls == 0x0E && subclass == 2) {
            if (d.subtype() == 0x01) {
                // Set before ParseStreaming runs, so that vendor descriptors after the header join
                // vsMeasured.
                vsDeclared = Le16(b, 4);
            }
            ParseStreaming(d, s, vsMeasured);
        }
    }
    if (s.interfaceNumbers.size() != s.numInterfaces)
        s.errors.push_back("bNumInterfaces");
    if (vcDeclared != vcMeasured)
        s.errors.push_back("VC header wTotalLength");
    if (vsDeclared != vsMeasured)
        s.errors.push_back("VS input header wTotalLength");
    if (s.declaredFormats != s.formats.size())
        s.errors.push_back("bNumFormats");
    for (size_t f = 0; f < s.formats.size(); ++f) {
        const Format& format = s.formats[f];
        // Format and frame indices must run 1, 2, 3 in descriptor order, and each format's
        // declared frame count must match the frames parsed.
        if (format.index != f + 1 || format.declaredFrames != format.frames.size()) {
            s.errors.push_back("format index or frame count");
        }
        for (size_t k = 0; k < format.frames.size(); ++k) {
            if (format.frames[k].index != k + 1)
                s.errors.push_back("frame index");
        }
    }
    return s;
}

// The 18-byte device descriptor: USB 2.0, the class triple EF/02/01 that points hosts to interface
// association descriptors, vendor and product ids, and one configuration.
TEST(Descriptors, DefaultDeviceDescriptor) {
    const auto d = virtualcam::BuildDeviceDescriptor(virtualcam::DefaultProfile());
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(Le16(d, 2), 0x0200);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 4, d.begin() + 7), (std::vector<uint8_t>{0xEF, 0x02, 0x01}));
    EXPECT_EQ(Le16(d, 8), 0x1209);
    EXPECT_EQ(Le16(d, 10), 0x0001);
    EXPECT_EQ(d[17], 1);
}

TEST(Descriptors, DefaultConfigurationDescribesTheCamera) {
    const Summary s = Summarise(virtualcam::BuildConfigurationDescriptor(virtualcam::DefaultProfile()));
    // front() is evaluated only when the assertion fails, that is when errors is non-empty.
    ASSERT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.numInterfaces, 2);
    ASSERT_EQ(s.iads.size(), 1u);
    EXPECT_EQ(s.iads[0].bytes[3], 2);  // bInterfaceCount
    EXPECT_EQ(s.iads[0].bytes[4], 0x0E);

    // Topology and bmControls.
    ASSERT_EQ(s.entities.size(), 4u);
    // Camera terminal at id 1: wTerminalType at 4 and a three-byte bmControls starting at 15.
    const auto& ct = s.entities.at(1).bytes;
    EXPECT_EQ(ct[2], 0x02);
    EXPECT_EQ(Le16(ct, 4), 0x0201);
    ASSERT_EQ(ct[14], 3);
    EXPECT_EQ(ct[15], 0x2E);  // AE mode, AE priority, exposure absolute, focus absolute
    EXPECT_EQ(ct[17], 0x02);  // focus auto (D17)
    // Processing unit at id 2, with a two-byte bmControls at 8.
    const auto& pu = s.entities.at(2).bytes;
    EXPECT_EQ(pu[2], 0x05);
    EXPECT_EQ(pu[0], 11);  // UVC 1.0 processing unit: 9 + bControlSize
    EXPECT_EQ(pu[7], 2);
    EXPECT_EQ(Le16(pu, 8), 0x177F);  // bits 0-6, 8, 9, 10, 12
    const auto& xu = s.entities.at(3).bytes;
    EXPECT_EQ(xu[2], 0x06);
    // Extension unit at id 3, with its GUID at bytes 4 to 19.
    EXPECT_EQ(std::vector<uint8_t>(xu.begin() + 4, xu.begin() + 20),
              (std::vector<uint8_t>{0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49, 0xB8, 0xCC, 0xB3, 0x85,
                                    0x5E, 0x8D, 0x22, 0x1D}));
    // bNrInPins at 21 shifts everything after it. With one pin, bControlSize is at 23 and byte 25
    // holds control bits 8 to 15.
    EXPECT_EQ(xu[24 + xu[21]] & 1, 1);  // control 9 announced in bmControls byte 1
    // Output terminal at id 4.
    EXPECT_EQ(s.entities.at(4).bytes[2], 0x03);
    EXPECT_EQ(s.entities.at(4).bytes[7], 3);  // output fed by the extension unit

    // Status endpoint: one interrupt IN endpoint and its class-specific descriptor.
    ASSERT_EQ(s.controlEndpoints.size(), 1u);
    // Address bit 7 marks an IN endpoint, and attributes 3 means interrupt.
    EXPECT_EQ(s.controlEndpoints[0].bytes[2] & 0x80, 0x80);
    EXPECT_EQ(s.controlEndpoints[0].bytes[3], 0x03);

    EXPECT_EQ(s.stillMethod, 2);
    ASSERT_EQ(s.formats.size(), 2u);
    // Every frame of both formats must list these five intervals in 100-ns units, from 30 fps down
    // to 5 fps.
    const std::vector<uint32_t> intervals = {333333, 500000, 666666, 1000000, 2000000};
    const std::vector<std::pair<uint16_t, uint16_t>> yuy2 = {
        {640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}};
    const std::vector<std::pair<uint16_t, uint16_t>> mjpeg = {{1280, 720}, {640, 480}, {320, 240}};
    const std::vector<uint8_t> yuy2Guid = {0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(s.formats[0].subtype, 0x04);
    EXPECT_EQ(s.formats[0].guid, yuy2Guid);
    EXPECT_EQ(s.formats[1].subtype, 0x06);
    // Pairs each parsed format with its expected sizes so that one loop checks both.
    for (const auto& [format, sizes] : {std::pair{&s.formats[0], yuy2}, std::pair{&s.formats[1], mjpeg}}) {
        ASSERT_EQ(format->frames.size(), sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            EXPECT_EQ(format->frames[k].width, sizes[k].first);
            EXPECT_EQ(format->frames[k].height, sizes[k].second);
            EXPECT_EQ(format->frames[k].intervals, intervals);
        }
    }
    EXPECT_EQ(s.formats[0].stills, (std::vector<std::pair<uint16_t, uint16_t>>{{640, 480}, {320, 240}}));
    EXPECT_EQ(s.formats[1].stills, (std::vector<std::pair<uint16_t, uint16_t>>{{1280, 720}, {640, 480}}));
    EXPECT_TRUE(s.formats[0].colour || s.formats[1].colour);

    // Settings 1 to 11; bits 11 and 12 add transactions, so 0x0A80 is 2 x 640 = 1280 bytes and
    // 0x13FC is 3 x 1020 = 3060 bytes per microframe.
    EXPECT_EQ(s.altPackets, (std::vector<uint16_t>{0x00C0, 0x0180, 0x0200, 0x0280, 0x0320, 0x03B0, 0x0A80,
                                                   0x0B20, 0x0BE0, 0x1380, 0x13FC}));
}

// Each case starts from a fresh default profile and applies one change. It must still summarise
// without errors before its own check runs.
TEST(Descriptors, VariantsStayConsistent) {
    struct Case {
        const char* name;
        std::function<void(Profile&)> change;
        std::function<void(const Summary&)> check;
    };
    const Case cases[] = {
        {"extension unit at 4", [](Profile& p) { virtualcam::MoveExtensionUnit(p, 4); },
         [](const Summary& s) {
             // The ids swap: the extension unit takes 4, and the output terminal takes 3 and is
             // fed from 4.
             EXPECT_EQ(s.entities.at(4).bytes[2], 0x06);
             EXPECT_EQ(s.entities.at(3).bytes[2], 0x03);
             EXPECT_EQ(s.entities.at(3).bytes[7], 4);
         }},
        {"no extension unit", [](Profile& p) { virtualcam::RemoveExtensionUnit(p); },
         [](const Summary& s) {
             EXPECT_EQ(s.entities.size(), 3u);
             // The output terminal keeps id 4 and is fed straight from the processing unit.
             EXPECT_EQ(s.entities.at(4).bytes[7], 2);
         }},
        {"no still descriptors", [](Profile& p) { virtualcam::RemoveStillFrames(p); },
         [](const Summary& s) {
             for (const Format& f : s.formats)
                 EXPECT_TRUE(f.stills.empty());
         }},
        {"still method 1", [](Profile& p) { virtualcam::SetStillMethod(p, 1); },
         [](const Summary& s) { EXPECT_EQ(s.stillMethod, 1); }},
        {"full speed", [](Profile& p) { virtualcam::MakeFullSpeed(p); },
         [](const Summary& s) {
             ASSERT_FALSE(s.altPackets.empty());
             // 1023 bytes is the full-speed isochronous limit, which allows no additional
             // transactions.
             for (uint16_t m : s.altPackets)
                 EXPECT_LE(m, 1023);
         }},
        {"audio interfaces", [](Profile& p) { p.audioInterfaces = true; },
         [](const Summary& s) {
             EXPECT_EQ(s.numInterfaces, 4);
             ASSERT_EQ(s.iads.size(), 2u);
             // The second IAD starts at interface 2 with function class 0x01, audio.
             EXPECT_EQ(s.iads[1].bytes[2], 2);
             EXPECT_EQ(s.iads[1].bytes[4], 0x01);
         }},
        {"vendor descriptor among the VC units",
         [](Profile& p) { virtualcam::AddVendorDescriptor(p, DescriptorPlace::kInControlInterface); },
         [](const Summary& s) { EXPECT_EQ(s.vendor.size(), 1u); }},
        {"vendor descriptor among the formats",
         [](Profile& p) { virtualcam::AddVendorDescriptor(p, DescriptorPlace::kInStreamingInterface); },
         [](const Summary& s) { EXPECT_EQ(s.vendor.size(), 1u); }},
        {"vendor descriptor before the IAD",
         [](Profile& p) { virtualcam::AddVendorDescriptor(p, DescriptorPlace::kAfterConfiguration); },
         [](const Summary& s) { EXPECT_EQ(s.vendor.size(), 1u); }},
        {"frame-based format between the others", [](Profile& p) { virtualcam::AddFrameBasedFormat(p, 1); },
         [](const Summary& s) {
             // The new format goes in at position 1, so MJPEG moves to third; the index check in
             // Summarise confirms the renumbering.
             ASSERT_EQ(s.formats.size(), 3u);
             EXPECT_EQ(s.formats[1].subtype, 0x10);
             EXPECT_EQ(s.formats[1].frames.size(), 2u);
             EXPECT_EQ(s.formats[2].subtype, 0x06);
         }},
        {"UVC 1.1 processing unit", [](Profile& p) { p.bcdUVC = 0x0110; },
         [](const Summary& s) { EXPECT_EQ(s.entities.at(2).bytes[0], 12); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile = virtualcam::DefaultProfile();
        c.change(profile);
        const Summary s = Summarise(virtualcam::BuildConfigurationDescriptor(profile));
        ASSERT_TRUE(s.errors.empty()) << s.errors.front();
        c.check(s);
    }
}

}  // namespace
