// Feeds configuration descriptors to the driver as a camera could send them. The input is the reply
// to the configuration read: the class layer's measure of it must read nothing beyond it and keep only
// whole descriptors (all of them when nothing is cut). The descriptor parsing then runs twice: on the
// input with wTotalLength cut to what it holds, and on what the class layer keeps of it when it keeps
// the camera. After each parse the tables must be within their capacities and hold no empty or
// unusable entries, and the free routine must give back every block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/camera/descriptors.h"
#include "driver/camera/format_tables.h"
#include "driver/camera/procamp_items.h"
#include "driver/classlayer/configuration_extent.h"
#include "driver/classlayer/device_extension.h"
#include "driver/image/picture_limits.h"
#include "platform/nt/standin.h"

namespace {

constexpr ULONG kFuzzTag = ntsim::MakeTag("FzDs");

void* Allocate(size_t bytes) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, bytes, kFuzzTag);
    if (block == nullptr) {
        std::abort();
    }
    std::memset(block, 0, bytes);
    return block;
}

// One camera context for the whole run, as Configure would hand it to the parse.
CameraContext* Camera() {
    static CameraContext* context = [] {
        auto* extension = static_cast<DeviceExtension*>(Allocate(kDeviceExtensionSize));
        CameraContext* camera = CameraContextOf(extension);
        camera->DeviceRemoved = 1;  // no bus: the white-balance request fails at once
        auto* records = static_cast<PHW_STREAM_INFORMATION>(
            Allocate(kDescriptorStreamCount *
                     (sizeof(HW_STREAM_INFORMATION) + kStreamRangeCapacity * sizeof(PKSDATAFORMAT))));
        auto* arrays = reinterpret_cast<PKSDATAFORMAT*>(records + kDescriptorStreamCount);
        for (ULONG s = 0; s < kDescriptorStreamCount; ++s) {
            records[s].StreamFormatsArray = arrays + s * kStreamRangeCapacity;
        }
        camera->StreamTable = records;
        camera->StreamTableCount = kDescriptorStreamCount;
        return camera;
    }();
    return context;
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckStreams(const CameraContext* camera) {
    for (ULONG s = 0; s < kDescriptorStreamCount; ++s) {
        const HW_STREAM_INFORMATION& stream = camera->StreamTable[s];
        Check(stream.NumberOfFormatArrayEntries <= kStreamRangeCapacity);
        for (ULONG i = 0; i < kStreamRangeCapacity; ++i) {
            const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(stream.StreamFormatsArray[i]);
            Check((range != nullptr) == (i < stream.NumberOfFormatArrayEntries));
            if (range != nullptr) {
                Check(image::PictureSizeValid(range->VideoInfoHeader.bmiHeader.biWidth,
                                              range->VideoInfoHeader.bmiHeader.biHeight));
                Check(range->VideoInfoHeader.AvgTimePerFrame > 0);
            }
        }
    }
}

void CheckTables(const DescriptorTables& tables) {
    Check(tables.Formats.Count <= kFormatRecordCapacity);
    for (ULONG i = 0; i < tables.Formats.Count; ++i) {
        const FormatRecord& record = tables.Formats.Records[i];
        Check(record.Frames != nullptr && record.FrameCount != 0);
        Check((record.StillFrames != nullptr) == (record.StillCount != 0));
        for (ULONG f = 0; f < record.FrameCount; ++f) {
            const FrameRecord& frame = record.Frames[f];
            Check((frame.Intervals != nullptr) == (frame.IntervalCount != 0));
            for (ULONG t = 0; t < frame.IntervalCount; ++t) {
                volatile ULONG touch = frame.Intervals[t];  // the sanitizer checks the list is there
                (void)touch;
            }
        }
    }
    Check(tables.AltSettings.Count <= kAltSettingCapacity);
    Check(tables.ProcAmpItemCount <= kProcAmpItemSlots);
}

void ParseAndCheck(uint8_t* configuration) {
    CameraContext* camera = Camera();
    const size_t baseline = ntsim::OutstandingCount();
    const NTSTATUS status =
        ParseVideoDescriptors(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration), camera);
    Check(status == STATUS_SUCCESS || status == STATUS_INVALID_PARAMETER);
    CheckStreams(camera);
    CheckTables(camera->Descriptors);
    FreeDescriptorTables(camera);
    Check(ntsim::OutstandingCount() == baseline);
}

// The class layer's reading of the reply, in a buffer exactly as long as the reply.
void MeasureAndParse(const uint8_t* data, size_t size) {
    const size_t total = size_t(data[2] | data[3] << 8);
    if (data[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || data[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return;  // refused before the measure
    }
    std::unique_ptr<uint8_t[]> reply(new uint8_t[size]);
    std::memcpy(reply.get(), data, size);
    const ConfigurationExtent extent = MeasureConfiguration(reply.get(), ULONG(size));
    Check(extent.Kept <= extent.Usable && extent.Usable <= size && extent.Usable <= total);
    Check(extent.Cut() || (extent.Kept == total && extent.VideoWhole));
    DescriptorWalk walk(reply.get(), reply.get() + extent.Kept);
    while (walk.Next() != nullptr) {
    }
    Check(walk.AtEnd());
    if (extent.Cut() && !extent.VideoWhole) {
        return;  // the camera is refused
    }
    Check(extent.Kept >= sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (extent.Cut()) {
        KeepWholeSettings(reply.get(), extent);
    }
    ParseAndCheck(reply.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) {
        return 0;
    }
    MeasureAndParse(data, size);
    // Exactly as long as the descriptor says, so a read past it is a heap overflow.
    size_t total = size_t(data[2] | data[3] << 8);
    total = total < sizeof(USB_CONFIGURATION_DESCRIPTOR) ? sizeof(USB_CONFIGURATION_DESCRIPTOR)
            : total > size                               ? size
                                                         : total;
    std::unique_ptr<uint8_t[]> configuration(new uint8_t[total]);
    std::memcpy(configuration.get(), data, total);
    if (size_t(data[2] | data[3] << 8) > total) {
        configuration[2] = uint8_t(total);
        configuration[3] = uint8_t(total >> 8);
    }
    ParseAndCheck(configuration.get());
    return 0;
}
