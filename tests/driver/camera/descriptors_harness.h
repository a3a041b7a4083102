// Shared by the descriptor tests: a camera context in a zeroed device-extension block with the stream
// table Configure would give it (two records, 128-entry format arrays), configuration descriptors from
// virtual-camera profiles with helpers to find and patch their bytes, and readable summaries of what
// the parse built.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <ksmedia.h>

#include "driver/camera/data_ranges.h"
#include "driver/camera/descriptors.h"
#include "driver/camera/format_tables.h"
#include "driver/camera/procamp_items.h"
#include "driver/classlayer/device_extension.h"
#include "driver/front/camera_context.h"
#include "host/descriptor_report.h"
#include "platform/nt/standin_gtest.h"
#include "virtualcam/descriptors.h"
#include "virtualcam/profile.h"

namespace desc_test {

using Bytes = std::vector<uint8_t>;

// Tag for the blocks the harness allocates itself, the device-extension block and the stream
// table; TearDown frees both with it.
constexpr ULONG kHarnessTag = ntsim::MakeTag("TtDe");

// ---------------------------------------------------------------------------------------------------------
// Configuration bytes

inline Bytes ConfigFor(const virtualcam::Profile& profile) {
    return virtualcam::BuildConfigurationDescriptor(profile);
}

// Writes wTotalLength, the configuration descriptor's little-endian 16-bit field at bytes 2 and 3;
// for example 0x01A3 stores 0xA3 then 0x01. Totals above 0xFFFF lose their high bits.
inline void SetTotalLength(Bytes& config, size_t total) {
    config[2] = uint8_t(total);
    config[3] = uint8_t(total >> 8);
}

// Offset of the nth class-specific descriptor of this subtype inside the video interfaces of this
// subclass (1 control, 2 streaming); throws nothing, fails the test and returns 0 when absent.
inline size_t FindClassDescriptor(const Bytes& config, uint8_t subclass, uint8_t subtype, int nth = 0) {
    // Class and subclass of the interface descriptor passed most recently; each class-specific
    // descriptor is judged by the interface it follows.
    uint8_t currentClass = 0, currentSubclass = 0;
    // Steps by each descriptor's bLength and stops when fewer than two bytes remain or bLength is
    // below 2, since a length of 0 or 1 would never advance the walk.
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        // Type 4 is an interface descriptor; it must be at least 9 bytes long before its class
        // (byte 5) and subclass (byte 6) are read.
        if (config[at + 1] == 4 && config[at] >= 9) {
            currentClass = config[at + 5];
            currentSubclass = config[at + 6];
        } else if (config[at + 1] == 0x24 && config[at] >= 3 && config[at + 2] == subtype &&
                   currentClass == 0x0E && currentSubclass == subclass && nth-- == 0) {
            // Thanks to short-circuiting, nth counts down only on matching descriptors: with nth 1
            // the first match takes it to 0 and the second match returns.
            return at;
        }
    }
    // ADD_FAILURE lets the test run on, so callers then patch bytes counted from offset 0.
    ADD_FAILURE() << "no class descriptor subtype " << int(subtype) << " in subclass " << int(subclass);
    return 0;
}

// Inserts a descriptor at offset `at` and fixes wTotalLength (and, when given, the class header at
// `headerAt` whose 16-bit total length at `totalOffset` covers it).
inline void InsertDescriptor(Bytes& config, size_t at, const Bytes& descriptor, size_t headerAt = 0,
                             size_t totalOffset = 0) {
    // Inserts before offset `at`; an `at` equal to the size appends.
    config.insert(config.begin() + static_cast<ptrdiff_t>(at), descriptor.begin(), descriptor.end());
    // wTotalLength becomes the vector's new size, whatever it said before.
    SetTotalLength(config, config.size());
    // headerAt is read after the insertion, so it must lie before `at`; a totalOffset of 0 means
    // no header is adjusted.
    if (totalOffset != 0) {
        // The header's little-endian total is read, grown by the inserted size and stored back;
        // for example 0x004D plus a 3-byte descriptor gives 0x0050.
        const size_t total =
            size_t(config[headerAt + totalOffset] | config[headerAt + totalOffset + 1] << 8) +
            descriptor.size();
        config[headerAt + totalOffset] = uint8_t(total);
        config[headerAt + totalOffset + 1] = uint8_t(total >> 8);
    }
}

// A profile with one format of each kind given, discrete intervals, no stills.
inline virtualcam::FormatDescription Format(virtualcam::FormatKind kind,
                                            std::vector<virtualcam::FrameSize> sizes,
                                            std::vector<uint32_t> intervals = {333333, 666666}) {
    virtualcam::FormatDescription format;
    format.kind = kind;
    // Only uncompressed formats get a GUID, YUY2; every other kind keeps a value-initialised Guid.
    format.guid = kind == virtualcam::FormatKind::kUncompressed ? virtualcam::kGuidYuy2 : virtualcam::Guid{};
    for (const auto& size : sizes) {
        virtualcam::FrameDescription frame;
        frame.width = size.width;
        frame.height = size.height;
        // Every frame gets the same interval list, in 100-nanosecond units: 333333 is about 30
        // frames a second, 666666 about 15.
        frame.intervals = intervals;
        format.frames.push_back(frame);
    }
    return format;
}

// ---------------------------------------------------------------------------------------------------------
// Summaries

struct RangeSummary {
    // One data range as Ranges reads it: the subtype's name, the bitmap size, the minimum frame
    // interval and the stream description flags.
    std::string subtype;
    LONG width;
    LONG height;
    LONGLONG interval;
    ULONG flags;
    // The defaulted comparisons and the printers let EXPECT_EQ compare whole vectors of summaries
    // and print each element that differs.
    bool operator==(const RangeSummary&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const RangeSummary& r) {
    return out << r.subtype << " " << r.width << "x" << r.height << " @" << r.interval << " flags "
               << r.flags;
}

using host::SubtypeName;

// One frame record: its size, its frame index and its intervals, which stay empty when the record
// counts none.
struct FrameSummary {
    USHORT width;
    USHORT height;
    ULONG index;
    std::vector<ULONG> intervals;
    bool operator==(const FrameSummary&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const FrameSummary& f) {
    out << f.width << "x" << f.height << " #" << f.index << " [";
    for (ULONG t : f.intervals) {
        out << t << " ";
    }
    return out << "]";
}

// One still size of a format record and its still index.
struct StillSummary {
    USHORT width;
    USHORT height;
    ULONG index;
    bool operator==(const StillSummary&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const StillSummary& s) {
    return out << s.width << "x" << s.height << " #" << s.index;
}

// ---------------------------------------------------------------------------------------------------------
// Pool the tests hand to the driver

inline void* AllocateZeroed(size_t bytes) {
    // Pool memory is not zeroed on allocation, so it is cleared here; a refused allocation returns
    // null untouched.
    void* block = ExAllocatePoolWithTag(NonPagedPool, bytes, kHarnessTag);
    if (block != nullptr) {
        std::memset(block, 0, bytes);
    }
    return block;
}

// The stream table Configure would build: two records, each with an empty 128-entry format array, in
// one block (freed with kHarnessTag).
inline PHW_STREAM_INFORMATION AllocateStreamTable() {
    // One block holds the records followed by one pointer array per record; zeroing leaves every
    // entry count 0 and every slot null.
    auto* records = static_cast<PHW_STREAM_INFORMATION>(
        AllocateZeroed(kDescriptorStreamCount *
                       (sizeof(HW_STREAM_INFORMATION) + kStreamRangeCapacity * sizeof(PKSDATAFORMAT))));
    if (records != nullptr) {
        // The arrays start right after the last record; record s owns slots s *
        // kStreamRangeCapacity onward, so record 1 starts 128 pointers in.
        auto* arrays = reinterpret_cast<PKSDATAFORMAT*>(records + kDescriptorStreamCount);
        for (ULONG s = 0; s < kDescriptorStreamCount; ++s) {
            records[s].StreamFormatsArray = arrays + s * kStreamRangeCapacity;
        }
    }
    return records;
}

// ---------------------------------------------------------------------------------------------------------
// The fixture

class DescriptorTest : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // The extension block holds the camera context; zeroing it makes every field the parse
        // reads start at 0.
        extension_ = AllocateZeroed(kDeviceExtensionSize);
        ASSERT_NE(extension_, nullptr);
        context_ = CameraContextOf(static_cast<DeviceExtension*>(extension_));
        context_->DeviceRemoved = 1;  // no camera behind this context: control requests fail at once
        table_ = AllocateStreamTable();
        ASSERT_NE(table_, nullptr);
        context_->StreamTable = static_cast<PHW_STREAM_INFORMATION>(table_);
        context_->StreamTableCount = kDescriptorStreamCount;
        // Counted after the fixture's own two blocks, so TearDown can tell blocks a parse left
        // behind from the fixture's.
        fixtureBlocks_ = ntsim::OutstandingCount();
    }
    void TearDown() override {
        // A failed ASSERT in SetUp left the extension or the table unallocated; there is nothing
        // of the driver's to free.
        if (context_ == nullptr || table_ == nullptr) {
            StandinTest::TearDown();
            return;
        }
        // The driver's blocks go first, so the count can be compared while only the fixture's
        // blocks remain.
        FreeDescriptorTables(context_);
        EXPECT_EQ(ntsim::OutstandingCount(), fixtureBlocks_) << "the free routine left blocks behind";
        ExFreePoolWithTag(table_, kHarnessTag);
        ExFreePoolWithTag(extension_, kHarnessTag);
        // With the fixture's own blocks returned as well, the pool must hold nothing.
        EXPECT_TRUE(ntsim::CheckNothingLeft());
        StandinTest::TearDown();
    }

    // What a parse records only when it meets it; cleared between parses into the same context.
    void ResetDescriptorValues() {
        Tables().StillCaptureMethod = 0;
        Tables().UncompressedFormatIndex = 0;
        Tables().MjpegFormatIndex = 0;
    }

    // Parses a copy that is exactly wTotalLength bytes long (or the whole vector when that is less), so
    // that a read past the descriptor is a heap overflow the sanitizer reports.
    // The configuration descriptor's own 9 bytes are always there, as for any caller.
    NTSTATUS Parse(const Bytes& config) {
        size_t size = config.size();
        if (size >= 4) {
            // wTotalLength, little-endian; the copy keeps the smaller of it and the vector's size,
            // so a 300-byte vector saying 200 gives 200 bytes.
            const size_t total = size_t(config[2] | config[3] << 8);
            size = total < size ? total : size;
        }
        // A total of 4 still holds 9 bytes, the last five of them zero.
        const size_t held = size < 9 ? 9 : size;
        // buffer_ keeps the copy until the next Parse or the fixture's end.
        buffer_ = std::make_unique<uint8_t[]>(held);
        std::memset(buffer_.get(), 0, held);
        std::memcpy(buffer_.get(), config.data(), size < config.size() ? size : config.size());
        return ParseVideoDescriptors(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer_.get()),
                                     context_);
    }

    DescriptorTables& Tables() { return context_->Descriptors; }
    PHW_STREAM_INFORMATION Stream(ULONG number) { return &context_->StreamTable[number]; }

    // Reads each range inside the stream's count, reporting null slots, then checks that every
    // slot from the count up to the capacity is null.
    std::vector<RangeSummary> Ranges(ULONG stream) {
        std::vector<RangeSummary> out;
        PHW_STREAM_INFORMATION info = Stream(stream);
        EXPECT_LE(info->NumberOfFormatArrayEntries, kStreamRangeCapacity);
        // The capacity bound keeps a count above capacity, already reported by EXPECT_LE, from
        // reading past the array.
        for (ULONG i = 0; i < info->NumberOfFormatArrayEntries && i < kStreamRangeCapacity; ++i) {
            const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
            if (range == nullptr) {
                ADD_FAILURE() << "stream " << stream << " has an empty slot " << i << " inside its count";
                continue;
            }
            out.push_back({SubtypeName(range->DataRange.SubFormat), range->VideoInfoHeader.bmiHeader.biWidth,
                           range->VideoInfoHeader.bmiHeader.biHeight, range->ConfigCaps.MinFrameInterval,
                           range->StreamDescriptionFlags});
        }
        for (ULONG i = info->NumberOfFormatArrayEntries; i < kStreamRangeCapacity; ++i) {
            EXPECT_EQ(info->StreamFormatsArray[i], nullptr)
                << "a range behind the count of stream " << stream;
        }
        return out;
    }

    std::vector<ULONG> FourCCs() {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < Tables().Formats.Count; ++i) {
            out.push_back(Tables().Formats.Records[i].FourCC);
        }
        return out;
    }
    // `record` must be below Formats.Count, which is not checked here.
    std::vector<FrameSummary> Frames(ULONG record) {
        std::vector<FrameSummary> out;
        const FormatRecord& r = Tables().Formats.Records[record];
        for (ULONG i = 0; i < r.FrameCount; ++i) {
            const FrameRecord& f = r.Frames[i];
            FrameSummary summary{f.Width, f.Height, f.FrameIndex, {}};
            // A frame that counts no intervals gives an empty list without its Intervals pointer
            // being read.
            if (f.IntervalCount != 0) {
                summary.intervals.assign(f.Intervals, f.Intervals + f.IntervalCount);
            }
            out.push_back(summary);
        }
        return out;
    }
    std::vector<StillSummary> Stills(ULONG record) {
        std::vector<StillSummary> out;
        const FormatRecord& r = Tables().Formats.Records[record];
        for (ULONG i = 0; i < r.StillCount; ++i) {
            out.push_back({r.StillFrames[i].Width, r.StillFrames[i].Height, r.StillFrames[i].StillIndex});
        }
        return out;
    }
    // ProcAmpItems is read only when the item count is nonzero.
    std::vector<ULONG> ItemIds() {
        std::vector<ULONG> out;
        for (ULONG i = 0; i < Tables().ProcAmpItemCount; ++i) {
            out.push_back(Tables().ProcAmpItems->Items[i].PropertyId);
        }
        return out;
    }
    // Each pair is an alternate setting and its bandwidth, in table order.
    std::vector<std::pair<ULONG, ULONG>> AltSettings() {
        std::vector<std::pair<ULONG, ULONG>> out;
        for (ULONG i = 0; i < Tables().AltSettings.Count; ++i) {
            out.emplace_back(Tables().AltSettings.Entries[i].AlternateSetting,
                             Tables().AltSettings.Entries[i].Bandwidth);
        }
        return out;
    }

    // Everything the parse offers, for comparing two parses.
    struct Snapshot {
        std::vector<RangeSummary> capture, still;
        std::vector<ULONG> fourccs;
        std::vector<std::vector<FrameSummary>> frames;
        std::vector<std::vector<StillSummary>> stills;
        std::vector<ULONG> items;
        std::vector<std::pair<ULONG, ULONG>> alternates;
        // Nine presence flags followed by StillCaptureMethod as an int, in the order Take fills
        // them; tests index them by position.
        std::vector<int> flags;
    };
    static void ExpectSame(const Snapshot& a, const Snapshot& b) {
        EXPECT_EQ(a.capture, b.capture);
        EXPECT_EQ(a.still, b.still);
        EXPECT_EQ(a.fourccs, b.fourccs);
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.stills, b.stills);
        EXPECT_EQ(a.items, b.items);
        EXPECT_EQ(a.alternates, b.alternates);
        EXPECT_EQ(a.flags, b.flags);
    }
    Snapshot Take() {
        // Aggregate order follows the members: capture is stream 0, still is stream 1; frames,
        // stills and flags are filled below.
        Snapshot s{Ranges(0), Ranges(1), FourCCs(), {}, {}, ItemIds(), AltSettings(), {}};
        // One frame list and one still list per format record, so index i of each belongs to
        // record i.
        for (ULONG i = 0; i < Tables().Formats.Count; ++i) {
            s.frames.push_back(Frames(i));
            s.stills.push_back(Stills(i));
        }
        const DescriptorTables& t = Tables();
        s.flags = {t.ExposureRangePresent,    t.ExposureAutoCapable,   t.LowLightPresent,
                   t.SaturationPresent,       t.GainRangePresent,      t.AutoWhiteBalanceCapable,
                   t.ExtensionUnitRecognised, t.ExtensionUnitControl9, t.StreamingInterfaceFound,
                   int(t.StillCaptureMethod)};
        return s;
    }

    void* extension_ = nullptr;
    void* table_ = nullptr;
    CameraContext* context_ = nullptr;
    size_t fixtureBlocks_ = 0;
    // The copy the last Parse handed to the driver.
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace desc_test
