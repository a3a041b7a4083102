/*
 * Provides the pieces that `tovacam info` and `tovacam descriptors --json` share: a small
 * appending JSON writer, names for format GUIDs and FourCCs, and writers for stream ranges, format
 * records, alternate settings, proc-amp ids and capability flags. Json keeps one bit of state,
 * whether the next item is first in its container, and Separate uses it to decide on a comma.
 * Callers must pair each Open with a Close and put Key before each value inside an object. One
 * flag table drives both the JSON and the text flags, so the two list the same names in the same
 * order.
 */
#include "host/descriptor_report.h"

#include <cstdio>

#include "driver/camera/procamp_items.h"
#include "driver/front/camera_context.h"

namespace host {

// Setting first_ keeps the container's first child from getting a leading comma.
Json& Json::Open(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
    return *this;
}

// No separator goes before the closing bracket. Clearing first_ makes the next sibling start with
// a comma.
Json& Json::Close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
}

Json& Json::Key(const char* key) {
    Separate();
    out_ += std::string("\"") + key + "\":";
    first_ = true;  // the value follows without a comma
    return *this;
}

// ULONG, UCHAR and LONG arguments all widen to long long without loss.
Json& Json::Number(long long value) {
    Separate();
    out_ += std::to_string(value);
    return *this;
}

Json& Json::String(const std::string& value) {
    Separate();
    out_ += "\"" + value + "\"";
    return *this;
}

Json& Json::Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
    return *this;
}

Json& Json::Null() {
    Separate();
    out_ += "null";
    return *this;
}

// Trace: Open('{'), Key("a"), Number(1), Key("b"), Number(2), Close('}') gives {"a":1,"b":2}. Key
// sets first_, so the value after the colon gets no comma.
void Json::Separate() {
    if (!first_) {
        out_ += ",";
    }
    first_ = false;
}

namespace {

// `flag` is a pointer to member, so the same table reads any DescriptorTables through
// `tables.*flag`.
struct NamedFlag {
    const char* name;
    UCHAR DescriptorTables::*flag;
};
constexpr NamedFlag kFlags[] = {
    {"exposure_range", &DescriptorTables::ExposureRangePresent},
    {"exposure_auto", &DescriptorTables::ExposureAutoCapable},
    {"low_light", &DescriptorTables::LowLightPresent},
    {"saturation", &DescriptorTables::SaturationPresent},
    {"gain_range", &DescriptorTables::GainRangePresent},
    {"auto_white_balance", &DescriptorTables::AutoWhiteBalanceCapable},
    {"focus_range", &DescriptorTables::FocusRangePresent},
    {"focus_auto", &DescriptorTables::FocusAutoCapable},
    {"extension_unit", &DescriptorTables::ExtensionUnitRecognised},
    {"extension_control_9", &DescriptorTables::ExtensionUnitControl9},
    {"streaming_interface", &DescriptorTables::StreamingInterfaceFound},
};

}  // namespace

std::string SubtypeName(const GUID& subtype) {
    if (IsEqualGUID(subtype, KSDATAFORMAT_SUBTYPE_YUY2)) {
        return "YUY2";
    }
    if (IsEqualGUID(subtype, KSDATAFORMAT_SUBTYPE_RGB24)) {
        return "RGB24";
    }
    if (IsEqualGUID(subtype, KSDATAFORMAT_SUBTYPE_MJPG)) {
        return "MJPG";
    }
    return "unknown";
}

std::string FourCcName(ULONG fourcc) {
    return fourcc == kFourCcYuy2    ? "YUY2"
           : fourcc == kFourCcMjpg  ? "MJPG"
           : fourcc == kFourCcRgb24 ? "RGB24"
                                    : "?";
}

// Casts the format array entry as stored. Callers skip null entries.
const KS_DATARANGE_VIDEO* RangeAt(const HW_STREAM_INFORMATION& stream, ULONG index) {
    return reinterpret_cast<const KS_DATARANGE_VIDEO*>(stream.StreamFormatsArray[index]);
}

void JsonStreams(Json& j, const CameraContext& camera) {
    j.Key("streams").Open('[');
    // A null stream table gives an empty "streams" array instead of failing.
    for (ULONG s = 0; camera.StreamTable != nullptr && s < camera.StreamTableCount; ++s) {
        const HW_STREAM_INFORMATION& stream = camera.StreamTable[s];
        j.Open('[');
        for (ULONG i = 0; i < stream.NumberOfFormatArrayEntries; ++i) {
            const KS_DATARANGE_VIDEO* r = RangeAt(stream, i);
            if (r == nullptr) {
                continue;
            }
            j.Open('{').Key("subtype").String(SubtypeName(r->DataRange.SubFormat));
            j.Key("width").Number(r->VideoInfoHeader.bmiHeader.biWidth);
            j.Key("height").Number(r->VideoInfoHeader.bmiHeader.biHeight);
            j.Key("interval").Number(r->ConfigCaps.MinFrameInterval);
            j.Key("flags").Number(r->StreamDescriptionFlags).Close('}');
        }
        j.Close(']');
    }
    j.Close(']');
}

void JsonFormats(Json& j, const FormatList& formats) {
    j.Key("formats").Open('[');
    // A null Records pointer likewise writes an empty "formats" array.
    for (ULONG i = 0; formats.Records != nullptr && i < formats.Count; ++i) {
        const FormatRecord& record = formats.Records[i];
        j.Open('{').Key("fourcc").String(FourCcName(record.FourCC)).Key("frames").Open('[');
        for (ULONG f = 0; f < record.FrameCount; ++f) {
            const FrameRecord& frame = record.Frames[f];
            j.Open('{').Key("width").Number(frame.Width).Key("height").Number(frame.Height);
            j.Key("index").Number(frame.FrameIndex).Key("intervals").Open('[');
            for (ULONG t = 0; t < frame.IntervalCount; ++t) {
                // Intervals are bare numbers in the frame's own order.
                j.Number(frame.Intervals[t]);
            }
            j.Close(']').Close('}');
        }
        j.Close(']').Key("stills").Open('[');
        for (ULONG s = 0; s < record.StillCount; ++s) {
            const StillRecord& still = record.StillFrames[s];
            j.Open('{').Key("width").Number(still.Width).Key("height").Number(still.Height);
            j.Key("index").Number(still.StillIndex).Close('}');
        }
        j.Close(']').Close('}');
    }
    j.Close(']');
}

void JsonAltSettingsAndItems(Json& j, const DescriptorTables& tables) {
    j.Key("alt_settings").Open('[');
    for (ULONG i = 0; i < tables.AltSettings.Count; ++i) {
        j.Open('{').Key("alt").Number(tables.AltSettings.Entries[i].AlternateSetting);
        j.Key("bandwidth").Number(tables.AltSettings.Entries[i].Bandwidth).Close('}');
    }
    j.Close(']').Key("procamp_items").Open('[');
    for (ULONG i = 0; i < tables.ProcAmpItemCount; ++i) {
        j.Number(tables.ProcAmpItems->Items[i].PropertyId);
    }
    j.Close(']');
}

void JsonFlags(Json& j, const DescriptorTables& tables) {
    j.Key("flags").Open('{');
    for (const NamedFlag& named : kFlags) {
        // Each flag is written as its numeric value, not as a JSON bool.
        j.Key(named.name).Number(tables.*named.flag);
    }
    j.Close('}');
}

void PrintAltSettings(const AltSettingTable& settings) {
    // Prints " alt:bandwidth" pairs, e.g. " 1:128 2:256", with no trailing newline, so the caller
    // ends the line.
    for (ULONG i = 0; i < settings.Count; ++i) {
        std::printf(" %lu:%lu", static_cast<unsigned long>(settings.Entries[i].AlternateSetting),
                    static_cast<unsigned long>(settings.Entries[i].Bandwidth));
    }
}

// Prints " name=value" for every entry of kFlags, and the UCHAR is promoted so %u reads it
// correctly.
void PrintFlags(const DescriptorTables& tables) {
    for (const NamedFlag& named : kFlags) {
        std::printf(" %s=%u", named.name, tables.*named.flag);
    }
}

}  // namespace host
