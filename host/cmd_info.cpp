// tovacam info: starts the driver on the virtual camera and prints what it learnt of the device: the
// USB side, the chip, the streams' ranges, the bandwidth settings, the proc-amp items and the
// capability flags. --json prints the same as one JSON object; the tables it shares with `tovacam
// descriptors --json` use that command's keys.
#include <cstdio>
#include <string>
#include <vector>

#include <ksmedia.h>

#include "driver/camera/chip.h"
#include "driver/camera/format_tables.h"
#include "driver/camera/procamp_items.h"
#include "driver/classlayer/device_extension.h"
#include "driver/front/camera_context.h"
#include "driver/controls/uvc_controls.h"
#include "host/camera_host.h"
#include "host/command.h"
#include "host/descriptor_report.h"

namespace host {
namespace {

// Only the low two bits pick the name, in the USB transfer-type order 0 to 3, so 0x02 and 0x06
// both give "bulk".
const char* PipeTypeName(UCHAR type) {
    static constexpr const char* kNames[] = {"control", "isochronous", "bulk", "interrupt"};
    return kNames[type & 3];
}

// Each known value is shown with the number written in its label. Any other value is shown as
// "none" with its own number, e.g. 5 gives "none (5)".
std::string AssociationName(UCHAR association) {
    switch (association) {
        case kAssociationVideo:
            return "video (1)";
        case kAssociationStill:
            return "still (2)";
        case kAssociationBoth:
            return "video+still (3)";
        default:
            return "none (" + std::to_string(association) + ")";
    }
}

// Works like AssociationName: a known role gets its label, and an unlisted value such as 3 prints
// as "none (3)".
std::string RoleName(UCHAR role) {
    switch (role) {
        case kRoleData:
            return "data (1)";
        case kRoleSharedData:
            return "shared data (2)";
        case kRoleSync:
            return "sync (4)";
        case kRoleIgnore:
            return "ignored (8)";
        default:
            return "none (" + std::to_string(role) + ")";
    }
}

// Levels 0 to 5 index the table, so level 5 gives "WDM 6.0". Level 6 or above gives "unknown"
// instead of reading past the array.
const char* OsLevelName(ULONG level) {
    static constexpr const char* kNames[] = {"WDM 1.00", "WDM 1.05", "WDM 1.10",
                                             "WDM 1.20", "WDM 1.30", "WDM 6.0"};
    return level < 6 ? kNames[level] : "unknown";
}

// BCD release numbers such as bcdUSB: 0x0200 is "2.00".
std::string Bcd(USHORT value) {
    // The high byte is at most 0xFF, so the longest text, "FF.FF", and its terminator fit in 8
    // bytes. 0x0110 prints as "1.10".
    char text[8];
    std::snprintf(text, sizeof(text), "%X.%02X", value >> 8, value & 0xFF);
    return text;
}

// `digits` is a minimum width, not a cut: Hex(0x1234, 2) gives "0x1234". "0x", eight hex digits
// and a terminator fit in 16 bytes.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// A name's position in the table is the proc-amp property id, following the
// KSPROPERTY_VIDEOPROCAMP numbering. Inserting a name would shift every later one. Ids past the
// end, e.g. 14, print as "property 14".
std::string ProcAmpName(ULONG id) {
    static constexpr const char* kNames[] = {"brightness",
                                             "contrast",
                                             "hue",
                                             "saturation",
                                             "sharpness",
                                             "gamma",
                                             "colour enable",
                                             "white balance",
                                             "backlight compensation",
                                             "gain",
                                             "digital multiplier",
                                             "digital multiplier limit",
                                             "white balance component",
                                             "power-line frequency"};
    return id < sizeof(kNames) / sizeof(kNames[0]) ? kNames[id] : "property " + std::to_string(id);
}

// What an item offers: its stepping range and default, as the stream class reports them.
struct ItemRange {
    // False when the item gave no usable stepping or default. The four numbers then stay 0, and
    // that is what the JSON output writes for such an item.
    bool present = false;
    LONG minimum = 0, maximum = 0, step = 0, defaultValue = 0;
};

// Reads the item's member lists by position. An item with no values, fewer than two lists or a
// null members pointer leaves `present` false.
ItemRange RangeOf(const KSPROPERTY_ITEM& item) {
    ItemRange range;
    const KSPROPERTY_VALUES* values = item.Values;
    if (values == nullptr || values->MembersListCount < 2 || values->MembersList == nullptr) {
        return range;
    }
    // List 0 is read as a signed stepping range and list 1 as a single LONG default, whatever
    // their flags say. Only the first stepping entry is used.
    const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(values->MembersList[0].Members);
    const auto* defaultValue = static_cast<const LONG*>(values->MembersList[1].Members);
    if (stepping == nullptr || defaultValue == nullptr) {
        return range;
    }
    // SteppingDelta is unsigned in the stepping struct, so it is cast to match the other signed
    // fields.
    range = {true, stepping->Bounds.SignedMinimum, stepping->Bounds.SignedMaximum,
             (LONG)stepping->SteppingDelta, *defaultValue};
    return range;
}

// ---------------------------------------------------------------------------------------------------------
// Text

void PrintDevice(const DeviceExtension& driver) {
    // Both descriptors are dereferenced directly, so this needs a driver that has already read
    // them from the device.
    const USB_DEVICE_DESCRIPTOR& d = *driver.DeviceDescriptor;
    std::printf("Device         %04x:%04x  USB %s  release %s  class %02x/%02x/%02x\n", d.idVendor,
                d.idProduct, Bcd(d.bcdUSB).c_str(), Bcd(d.bcdDevice).c_str(), d.bDeviceClass,
                d.bDeviceSubClass, d.bDeviceProtocol);
    const USB_CONFIGURATION_DESCRIPTOR& c = *driver.ConfigurationDescriptor;
    std::printf("Configuration  value %u, %u interfaces, %u bytes\n", c.bConfigurationValue, c.bNumInterfaces,
                static_cast<unsigned>(c.wTotalLength));
    std::printf("Video class    %s, interrupt pipe %s\n", driver.IsVideoClassDevice ? "yes" : "no",
                driver.HasInterruptPipe ? "yes" : "no");
}

void PrintPipes(const DeviceExtension& driver) {
    // The ULONG counts are cast to unsigned long so that %lu is right whatever width ULONG has.
    std::printf("Pipes          %lu\n", static_cast<unsigned long>(driver.PipeCount));
    std::printf("  %-5s  %-11s  %-9s  %-10s  %-16s  %s\n", "index", "type", "direction", "max packet",
                "association", "role");
    // Pipes are listed in PipeTable order, and the index printed is their position in that table.
    for (ULONG i = 0; i < driver.PipeCount; ++i) {
        const PipeEntry& pipe = driver.PipeTable[i];
        std::printf("  %-5lu  %-11s  %-9s  %-10u  %-16s  %s\n", static_cast<unsigned long>(i),
                    PipeTypeName(pipe.PipeType), pipe.IsInput ? "in" : "out", pipe.MaxPacketSize,
                    AssociationName(pipe.StreamAssociation).c_str(), RoleName(pipe.PipeRole).c_str());
    }
}

void PrintChip(const CameraContext& camera) {
    const CameraState& state = camera.Device;
    std::printf("Chip           %s (family %s)\n", Hex(state.ChipId, 2).c_str(),
                Hex(state.ChipFamily, 2).c_str());
    // An extension unit's wIndex carries the unit id in its high byte, so 0x0A00 prints as
    // "Extension unit 10 (wIndex 0x0A00)".
    std::printf("Extension unit %u (wIndex %s)\n", state.XuIndex >> 8, Hex(state.XuIndex, 4).c_str());
    std::printf("High bandwidth %s\n", state.HighBandwidth ? "yes" : "no");
    std::printf("Still method   %lu\n", static_cast<unsigned long>(camera.Descriptors.StillCaptureMethod));
}

void PrintRanges(const char* name, const HW_STREAM_INFORMATION& stream) {
    // The count printed includes entries that are null and skipped below. Each row keeps its array
    // index, so a skipped entry shows as a gap in the numbering.
    std::printf("%-14s %lu ranges\n", name, static_cast<unsigned long>(stream.NumberOfFormatArrayEntries));
    for (ULONG i = 0; i < stream.NumberOfFormatArrayEntries; ++i) {
        const KS_DATARANGE_VIDEO* range = RangeAt(stream, i);
        if (range == nullptr) {
            continue;
        }
        const std::string size = std::to_string(range->VideoInfoHeader.bmiHeader.biWidth) + "x" +
                                 std::to_string(range->VideoInfoHeader.bmiHeader.biHeight);
        // MinFrameInterval is in 100-nanosecond units, so 333333 is about 30 frames a second.
        std::printf("  %3lu  %-5s  %-9s  interval %lld\n", static_cast<unsigned long>(i),
                    SubtypeName(range->DataRange.SubFormat).c_str(), size.c_str(),
                    static_cast<long long>(range->ConfigCaps.MinFrameInterval));
    }
}

void PrintTables(const CameraContext& camera) {
    const DescriptorTables& tables = camera.Descriptors;
    // The pairs printed after this heading are " alt:bandwidth", all on the same line.
    std::printf("Alternate settings (bytes per (micro)frame):");
    PrintAltSettings(tables.AltSettings);
    std::printf("\nProc-amp items %lu\n", static_cast<unsigned long>(tables.ProcAmpItemCount));
    for (ULONG i = 0; i < tables.ProcAmpItemCount; ++i) {
        // The items array is indexed with ProcAmpItemCount, so the count and the array have to
        // agree.
        const KSPROPERTY_ITEM& item = tables.ProcAmpItems->Items[i];
        const ItemRange range = RangeOf(item);
        std::printf("  %-24s %2lu", ProcAmpName(item.PropertyId).c_str(),
                    static_cast<unsigned long>(item.PropertyId));
        // An item whose range could not be read prints only its name and id.
        if (range.present) {
            std::printf("  %ld..%ld step %ld, default %ld", static_cast<long>(range.minimum),
                        static_cast<long>(range.maximum), static_cast<long>(range.step),
                        static_cast<long>(range.defaultValue));
        }
        std::printf("\n");
    }
    std::printf("Capabilities  ");
    PrintFlags(tables);
    std::printf("\n");
}

void PrintText(const DeviceExtension& driver) {
    // The camera state used below is the context attached to the same driver extension.
    const CameraContext& camera = *CameraContextOf(&driver);
    PrintDevice(driver);
    PrintPipes(driver);
    std::printf("Streams        %lu\n", static_cast<unsigned long>(driver.StreamCount));
    std::printf("OS level       %lu (%s)\n", static_cast<unsigned long>(driver.OsLevel),
                OsLevelName(driver.OsLevel));
    PrintChip(camera);
    // Index 0 is printed as the capture stream and index 1 as the still stream.
    if (camera.StreamTable != nullptr) {
        PrintRanges("Capture stream", camera.StreamTable[0]);
        PrintRanges("Still stream", camera.StreamTable[1]);
    }
    PrintTables(camera);
}

// ---------------------------------------------------------------------------------------------------------
// JSON

void JsonDevice(Json& j, const DeviceExtension& driver) {
    // Writes "device" and "pipes" as two keys of an object the caller has already opened. Json's
    // comma tracking joins them to the keys around them.
    const USB_DEVICE_DESCRIPTOR& d = *driver.DeviceDescriptor;
    j.Key("device").Open('{');
    j.Key("vendor").Number(d.idVendor).Key("product").Number(d.idProduct);
    j.Key("usb").String(Bcd(d.bcdUSB)).Key("release").String(Bcd(d.bcdDevice));
    j.Key("interfaces").Number(driver.ConfigurationDescriptor->bNumInterfaces);
    j.Key("video_class")
        .Bool(driver.IsVideoClassDevice != 0)
        .Key("interrupt_pipe")
        .Bool(driver.HasInterruptPipe != 0);
    j.Key("os_level").Number(driver.OsLevel).Key("stream_count").Number(driver.StreamCount);
    j.Close('}');
    j.Key("pipes").Open('[');
    for (ULONG i = 0; i < driver.PipeCount; ++i) {
        const PipeEntry& pipe = driver.PipeTable[i];
        // Association and role are written as raw numbers here. The text output spells them out
        // instead.
        j.Open('{').Key("type").String(PipeTypeName(pipe.PipeType)).Key("input").Bool(pipe.IsInput != 0);
        j.Key("max_packet").Number(pipe.MaxPacketSize).Key("association").Number(pipe.StreamAssociation);
        j.Key("role").Number(pipe.PipeRole).Close('}');
    }
    j.Close(']');
}

void JsonTables(Json& j, const DescriptorTables& tables) {
    // Writes "alt_settings" and "procamp_items" with the keys `tovacam descriptors --json` uses.
    // "procamp_ranges" below follows the same item order index by index.
    JsonAltSettingsAndItems(j, tables);
    j.Key("procamp_ranges").Open('[');
    for (ULONG i = 0; i < tables.ProcAmpItemCount; ++i) {
        // An item without a readable range still gets an entry, with min, max, step and default
        // all 0.
        const ItemRange range = RangeOf(tables.ProcAmpItems->Items[i]);
        j.Open('{').Key("id").Number(tables.ProcAmpItems->Items[i].PropertyId);
        j.Key("min").Number(range.minimum).Key("max").Number(range.maximum);
        j.Key("step").Number(range.step).Key("default").Number(range.defaultValue).Close('}');
    }
    j.Close(']');
    JsonFlags(j, tables);
}

std::string ToJson(const DeviceExtension& driver) {
    // Builds the whole object in memory, so the caller prints it with a single printf.
    const CameraContext& camera = *CameraContextOf(&driver);
    Json j;
    j.Open('{');
    JsonDevice(j, driver);
    j.Key("chip_id").Number(camera.Device.ChipId);
    j.Key("extension_unit_index").Number(camera.Device.XuIndex);
    // This flag is written as a number, not as a JSON bool.
    j.Key("high_bandwidth").Number(camera.Device.HighBandwidth);
    j.Key("still_method").Number(camera.Descriptors.StillCaptureMethod);
    JsonStreams(j, camera);
    JsonFormats(j, camera.Descriptors.Formats);
    JsonTables(j, camera.Descriptors);
    j.Close('}');
    return j.Text();
}

int RunInfo(const GlobalOptions& options, const std::vector<std::string>& args) {
    bool json = false;
    // Only --json is accepted. Any other argument fails before the camera is opened.
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else {
            return Fail("info: unknown argument '" + arg + "' (usage: tovacam info [--json])");
        }
    }
    CameraHostOptions hostOptions;
    hostOptions.stateDir = options.stateDir;
    hostOptions.profile = options.profile;
    std::string error;
    // The state folder and the chosen profile decide what CameraHost::Open starts. On failure
    // `error` holds the reason that gets printed.
    std::unique_ptr<CameraHost> camera = CameraHost::Open(hostOptions, &error);
    if (!camera) {
        return Fail(error);
    }
    if (json) {
        std::printf("%s\n", ToJson(camera->driver()).c_str());
    } else {
        PrintText(camera->driver());
    }
    // The report has already been printed by now, so a failed close changes only the exit status
    // and adds a message on stderr.
    if (!camera->Close(&error)) {
        return Fail(error);
    }
    return 0;
}

// Registers the command at static initialisation, through the table in host/command.cpp.
TOVA_COMMAND("info", "[--json]", "start the driver on the virtual camera and show what it learnt", RunInfo);

}  // namespace
}  // namespace host
