// tovacam descriptors: runs the driver's own descriptor parsing on a configuration descriptor saved
// from a camera (the bytes of GET_DESCRIPTOR(configuration)) and prints what the driver would offer:
// the streams' ranges, the FormatList, the alternate settings, the still method, the proc-amp items,
// the control ranges and the capability flags. Like the driver, it uses the whole interface settings
// in front of a descriptor that is cut short or malformed, and says what it skipped.
//
// No camera is attached: the parse gets a zeroed device-extension block whose removal flag is set, so
// the one control request of the walk (the white-balance default) fails at once without a bus.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ksmedia.h>

#include "driver/camera/descriptors.h"
#include "driver/camera/format_tables.h"
#include "driver/camera/procamp_items.h"
#include "driver/classlayer/configuration_extent.h"
#include "driver/classlayer/device_extension.h"
#include "driver/front/camera_context.h"
#include "host/bmp.h"
#include "host/command.h"
#include "host/descriptor_report.h"

namespace host {
namespace {

// Every pool block in this file is allocated and freed with this one tag.
constexpr ULONG kCommandTag = PoolTag("HcDs");

struct DescriptorArgs {
    std::string file;
    bool json = false;
};

// Any argument starting with '-' other than --json is refused, including a lone "-". The first
// other argument is the file, and a second one is an error.
bool ParseArgs(const std::vector<std::string>& args, DescriptorArgs* parsed, std::string* error) {
    for (const std::string& arg : args) {
        if (arg == "--json") {
            parsed->json = true;
        } else if (!arg.empty() && arg[0] == '-') {
            *error = "descriptors: unknown option '" + arg + "'";
            return false;
        } else if (parsed->file.empty()) {
            parsed->file = arg;
        } else {
            *error = "descriptors: more than one file";
            return false;
        }
    }
    if (parsed->file.empty()) {
        *error = "descriptors: usage: tovacam descriptors FILE [--json]";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// What was skipped

std::string Hex(unsigned value) {
    // "0x" plus two hex digits and the terminator need five bytes. snprintf truncates anything
    // longer to fit the eight-byte buffer.
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

// Why the walk stopped: a descriptor that is cut short or malformed, or the end of the bytes.
std::string Reason(const ConfigurationExtent& e) {
    // A fault of None means the walk simply ran out of bytes. Any other fault is named by
    // DescriptorFaultName.
    return e.Fault == DescriptorFault::None ? "the end of the bytes" : DescriptorFaultName(e.Fault);
}

// Builds one clause for each known fact. For example: "wTotalLength 300, 250 bytes in the file;
// the descriptor at byte 240 (type 0x05, bLength 7) is ...", followed by the interface and setting
// when one was dropped.
std::string SkipText(const ConfigurationExtent& e) {
    std::string text = "wTotalLength " + std::to_string(e.Total);
    // The byte count is mentioned only when the file is shorter than wTotalLength claims.
    if (e.Usable < e.Total) {
        text += ", " + std::to_string(e.Usable) + " bytes in the file";
    }
    if (e.Fault == DescriptorFault::None) {
        text += "; the bytes end at byte " + std::to_string(e.Stop);
    } else {
        text += "; the descriptor at byte " + std::to_string(e.Stop) + " (type " + Hex(e.StopType) +
                ", bLength " + std::to_string(e.StopLength) + ") is " + Reason(e);
    }
    // kNoInterface means the stop fell outside any interface setting, so no interface is named.
    if (e.DroppedInterface != kNoInterface) {
        text += ", inside interface " + std::to_string(e.DroppedInterface) + " setting " +
                std::to_string(e.DroppedAlternate);
    }
    return text;
}

// When nothing was cut, "skipped" is null. Otherwise it is an object with the same facts SkipText
// prints, with the type and length as numbers.
void JsonSkipped(Json& j, const ConfigurationExtent& e) {
    j.Key("skipped");
    if (!e.Cut()) {
        j.Null();
        return;
    }
    j.Open('{').Key("total").Number(e.Total).Key("usable").Number(e.Usable).Key("kept").Number(e.Kept);
    j.Key("at").Number(e.Stop).Key("type").Number(e.StopType).Key("length").Number(e.StopLength);
    j.Key("reason").String(Reason(e));
    if (e.DroppedInterface != kNoInterface) {
        j.Key("interface").Number(e.DroppedInterface).Key("alternate").Number(e.DroppedAlternate);
    }
    j.Close('}');
}

// What the class layer does before it lets the camera layer see a configuration descriptor: a whole
// header and a wTotalLength that covers it; of the rest, the whole interface settings in front of a
// descriptor that is cut short or malformed, as long as the video function lies whole among them.
// *Extent receives what was kept; a refusal says why in *error.
bool CheckConfiguration(std::vector<uint8_t>& bytes, ConfigurationExtent* extent, std::string* error) {
    // The file must hold at least a whole configuration descriptor, whose bLength is at least that
    // size and whose type is the configuration type.
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        bytes[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        *error = "not a configuration descriptor (it must start with bLength 9 and bDescriptorType 2)";
        return false;
    }
    // wTotalLength is the little-endian 16-bit field at offset 2.
    const size_t total = ReadLe16(bytes.data() + 2);
    // A wTotalLength smaller than the header's own bLength cannot cover it, so the file is
    // refused.
    if (total < bytes[0]) {
        *error = "wTotalLength is " + std::to_string(total) + ", less than the configuration descriptor";
        return false;
    }
    // The count is capped at 0xFFFF, the most a GET_DESCRIPTOR request with a 16-bit wLength can
    // return.
    const ULONG returned = static_cast<ULONG>(bytes.size() < 0xFFFF ? bytes.size() : 0xFFFF);
    *extent = MeasureConfiguration(bytes.data(), returned);
    // A cut is accepted only when the video function still lies whole within the kept settings.
    // Otherwise the file is refused, as the driver refuses such a camera.
    if (extent->Cut() && !extent->VideoWhole) {
        *error =
            SkipText(*extent) + "; the video descriptors are not whole, so the driver refuses such a camera";
        return false;
    }
    if (extent->Cut()) {
        // KeepWholeSettings works on the caller's vector, so ParseVideoDescriptors later reads the
        // bytes as it leaves them.
        KeepWholeSettings(bytes.data(), *extent);
    }
    return true;
}

// A camera context with no camera behind it, and the stream table Configure would give it.
class OfflineCamera {
public:
    // Both blocks start zeroed. If either allocation fails, context_ stays null, the caller
    // reports out of memory, and the destructor frees whichever block was obtained.
    OfflineCamera() {
        extension_ = Allocate(kDeviceExtensionSize);
        // One block holds kDescriptorStreamCount stream records, followed by kStreamRangeCapacity
        // format pointers for each stream.
        table_ = Allocate(kDescriptorStreamCount *
                          (sizeof(HW_STREAM_INFORMATION) + kStreamRangeCapacity * sizeof(PKSDATAFORMAT)));
        if (extension_ == nullptr || table_ == nullptr) {
            return;
        }
        context_ = CameraContextOf(static_cast<DeviceExtension*>(extension_));
        context_->DeviceRemoved = 1;
        auto* records = static_cast<PHW_STREAM_INFORMATION>(table_);
        auto* arrays = reinterpret_cast<PKSDATAFORMAT*>(records + kDescriptorStreamCount);
        for (ULONG s = 0; s < kDescriptorStreamCount; ++s) {
            // Stream s gets its own slice of the pointer array, starting at s *
            // kStreamRangeCapacity, so the streams' ranges never overlap.
            records[s].StreamFormatsArray = arrays + s * kStreamRangeCapacity;
        }
        context_->StreamTable = records;
        context_->StreamTableCount = kDescriptorStreamCount;
    }
    // The descriptor tables are freed through the context before the blocks are released, because
    // the context is reached through the extension block.
    ~OfflineCamera() {
        if (context_ != nullptr) {
            FreeDescriptorTables(context_);
        }
        for (void* block : {extension_, table_}) {
            if (block != nullptr) {
                ExFreePoolWithTag(block, kCommandTag);
            }
        }
    }
    // Copying is deleted: a copy would free the same two blocks a second time.
    OfflineCamera(const OfflineCamera&) = delete;
    OfflineCamera& operator=(const OfflineCamera&) = delete;

    CameraContext* Context() const { return context_; }

private:
    // Zeroing the block gives the parse the same all-clear state a fresh device extension would
    // have.
    static void* Allocate(size_t bytes) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, bytes, kCommandTag);
        if (block != nullptr) {
            std::memset(block, 0, bytes);
        }
        return block;
    }

    void* extension_ = nullptr;
    void* table_ = nullptr;
    CameraContext* context_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// Names

std::string PropertyName(ULONG id) {
    // The name is chosen by the control's position in kProcAmpControls. kNames must therefore list
    // one name for each entry, in the same order.
    for (const ProcAmpControl& control : kProcAmpControls) {
        if (control.PropertyId == id) {
            static constexpr const char* kNames[] = {"brightness",    "contrast",
                                                     "hue",           "saturation",
                                                     "sharpness",     "gamma",
                                                     "white balance", "backlight compensation",
                                                     "gain",          "power-line frequency"};
            return kNames[&control - kProcAmpControls];
        }
    }
    // An id that is not a proc-amp property is printed by its number.
    return "property " + std::to_string(id);
}

// A pointer to member picks one ControlRange out of DescriptorTables, so one table drives both the
// JSON and the text output.
struct NamedRange {
    const char* name;
    ControlRange DescriptorTables::*range;
};
// Both outputs list these 13 ranges in this order. A range added to DescriptorTables appears in
// the output only once it is added here.
constexpr NamedRange kRanges[] = {
    {"brightness", &DescriptorTables::Brightness},
    {"contrast", &DescriptorTables::Contrast},
    {"hue", &DescriptorTables::Hue},
    {"saturation", &DescriptorTables::Saturation},
    {"sharpness", &DescriptorTables::Sharpness},
    {"gamma", &DescriptorTables::Gamma},
    {"white_balance", &DescriptorTables::WhiteBalance},
    {"backlight_compensation", &DescriptorTables::BacklightCompensation},
    {"gain", &DescriptorTables::Gain},
    {"power_line_frequency", &DescriptorTables::PowerLineFrequency},
    {"exposure", &DescriptorTables::Exposure},
    {"low_light", &DescriptorTables::LowLight},
    {"focus", &DescriptorTables::Focus},
};

// ---------------------------------------------------------------------------------------------------------
// JSON

std::string ToJson(const CameraContext& context, const ConfigurationExtent& extent) {
    // The top-level JSON keys come out in the order they are written: the skipped bytes first,
    // then the still method, streams, formats, alternate settings and items, format indexes,
    // control ranges and flags.
    const DescriptorTables& t = context.Descriptors;
    Json j;
    j.Open('{');
    JsonSkipped(j, extent);
    j.Key("still_method").Number(t.StillCaptureMethod);
    JsonStreams(j, context);
    JsonFormats(j, t.Formats);
    JsonAltSettingsAndItems(j, t);
    j.Key("uncompressed_format_index").Number(t.UncompressedFormatIndex);
    j.Key("mjpeg_format_index").Number(t.MjpegFormatIndex);
    j.Key("control_ranges").Open('{');
    for (const NamedRange& named : kRanges) {
        // The member pointer is applied with .* to read the named range from t.
        const ControlRange& r = t.*named.range;
        j.Key(named.name).Open('{').Key("max").Number(r.Maximum).Key("min").Number(r.Minimum);
        j.Key("default").Number(r.Default).Key("resolution").Number(r.Resolution);
        j.Key("info").Number(r.Info).Close('}');
    }
    j.Close('}');
    JsonFlags(j, t);
    j.Close('}');
    return j.Text();
}

// ---------------------------------------------------------------------------------------------------------
// Text

void PrintStream(const char* name, const HW_STREAM_INFORMATION& stream) {
    std::printf("%s stream: %lu ranges\n", name, (unsigned long)stream.NumberOfFormatArrayEntries);
    for (ULONG i = 0; i < stream.NumberOfFormatArrayEntries; ++i) {
        // A null range is skipped, but its index still counts, so the printed indexes can have
        // gaps.
        const KS_DATARANGE_VIDEO* range = RangeAt(stream, i);
        if (range == nullptr) {
            continue;
        }
        const KS_DATARANGE_VIDEO& r = *range;
        // KS frame intervals are in 100-nanosecond units, so the rate is 1e7 / interval: 333333
        // gives 30.00 fps. An interval of 0 prints 0.00 rather than dividing by zero.
        const LONGLONG interval = r.ConfigCaps.MinFrameInterval;
        std::printf("  %3lu  %-5s  %5ldx%-5ld  interval %8lld (%.2f fps)  flags 0x%04lx\n", (unsigned long)i,
                    SubtypeName(r.DataRange.SubFormat).c_str(), (long)r.VideoInfoHeader.bmiHeader.biWidth,
                    (long)r.VideoInfoHeader.bmiHeader.biHeight, (long long)interval,
                    interval != 0 ? 1e7 / double(interval) : 0.0, (unsigned long)r.StreamDescriptionFlags);
    }
}

void PrintFormats(const FormatList& formats) {
    std::printf("FormatList: %lu records\n", (unsigned long)formats.Count);
    for (ULONG i = 0; i < formats.Count; ++i) {
        const FormatRecord& record = formats.Records[i];
        std::printf("  %-5s  %lu frames\n", FourCcName(record.FourCC).c_str(),
                    (unsigned long)record.FrameCount);
        for (ULONG f = 0; f < record.FrameCount; ++f) {
            const FrameRecord& frame = record.Frames[f];
            std::printf("         frame %3lu  %5ux%-5u intervals", (unsigned long)frame.FrameIndex,
                        frame.Width, frame.Height);
            // A frame with no discrete intervals is printed as "continuous".
            if (frame.IntervalCount == 0) {
                std::printf(" continuous");
            }
            for (ULONG t = 0; t < frame.IntervalCount; ++t) {
                std::printf(" %lu", (unsigned long)frame.Intervals[t]);
            }
            std::printf("\n");
        }
        for (ULONG s = 0; s < record.StillCount; ++s) {
            std::printf("         still %3lu  %5ux%u\n", (unsigned long)record.StillFrames[s].StillIndex,
                        record.StillFrames[s].Width, record.StillFrames[s].Height);
        }
    }
}

void PrintText(const CameraContext& context, const ConfigurationExtent& extent) {
    const DescriptorTables& t = context.Descriptors;
    // The skipped line appears only when the walk stopped before wTotalLength.
    if (extent.Cut()) {
        std::printf("skipped: %s; the first %lu bytes are used\n", SkipText(extent).c_str(),
                    (unsigned long)extent.Kept);
    }
    std::printf("still capture method %lu, uncompressed format %u, MJPEG format %u\n",
                (unsigned long)t.StillCaptureMethod, t.UncompressedFormatIndex, t.MjpegFormatIndex);
    // StreamTable slot 0 is printed as the capture stream and slot 1 as the still stream.
    PrintStream("capture", context.StreamTable[0]);
    PrintStream("still", context.StreamTable[1]);
    PrintFormats(t.Formats);
    std::printf("alternate settings:");
    PrintAltSettings(t.AltSettings);
    std::printf("  (bytes per (micro)frame)\nproc-amp items:");
    // Items are separated by commas, with none before the first. Each shows its name and its
    // numeric property id.
    for (ULONG i = 0; i < t.ProcAmpItemCount; ++i) {
        const ULONG id = t.ProcAmpItems->Items[i].PropertyId;
        std::printf("%s %s (%lu)", i == 0 ? "" : ",", PropertyName(id).c_str(), (unsigned long)id);
    }
    std::printf("\ncontrol ranges (max min default resolution info):\n");
    for (const NamedRange& named : kRanges) {
        const ControlRange& r = t.*named.range;
        std::printf("  %-24s %6d %6d %6d %4d %3d\n", named.name, r.Maximum, r.Minimum, r.Default,
                    r.Resolution, r.Info);
    }
    std::printf("flags:");
    PrintFlags(t);
    std::printf("\n");
}

int RunDescriptors(const GlobalOptions& options, const std::vector<std::string>& args) {
    (void)options;
    DescriptorArgs parsed;
    std::string error;
    if (!ParseArgs(args, &parsed, &error)) {
        return Fail(error);
    }
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(parsed.file, &bytes, &error)) {
        return Fail(error);
    }
    ConfigurationExtent extent;
    // The bytes are checked, and possibly trimmed, before any camera context exists, so a refused
    // file never allocates pool memory.
    if (!CheckConfiguration(bytes, &extent, &error)) {
        return Fail(parsed.file + ": " + error);
    }
    OfflineCamera camera;
    if (camera.Context() == nullptr) {
        return Fail("descriptors: out of memory");
    }
    // The parse reads the configuration descriptor from the vector's bytes and fills the offline
    // context's descriptor and stream tables.
    const NTSTATUS status = ParseVideoDescriptors(
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()), camera.Context());
    if (!NT_SUCCESS(status)) {
        char code[16];
        // The status is shown as eight hex digits, the usual NTSTATUS form.
        std::snprintf(code, sizeof(code), "0x%08X", (unsigned)(ULONG)status);
        return Fail(parsed.file + ": the driver refused the descriptors (status " + code + ")");
    }
    // Both outputs read only the context the parse filled and the extent from CheckConfiguration.
    if (parsed.json) {
        std::printf("%s\n", ToJson(*camera.Context(), extent).c_str());
    } else {
        PrintText(*camera.Context(), extent);
    }
    return 0;
}

TOVA_COMMAND("descriptors", "FILE [--json]", "show what the driver makes of a saved configuration descriptor",
             RunDescriptors);

}  // namespace
}  // namespace host
