// What `tovacam descriptors` and `tovacam info` both print of the tables the driver builds from a
// camera's descriptors: the streams' ranges, the FormatList, the alternate settings, the proc-amp items
// and the capability flags. The JSON keys are shared so a script can read either command's output.
#pragma once

#include <string>

#include <ksmedia.h>

#include "driver/camera/format_tables.h"
#include "driver/classlayer/device_extension.h"

namespace host {

// A compact JSON writer that places the commas itself. Names only, so nothing needs escaping.
class Json {
public:
    Json& Open(char bracket);
    Json& Close(char bracket);
    Json& Key(const char* key);
    Json& Number(long long value);
    Json& String(const std::string& value);
    Json& Bool(bool value);
    Json& Null();
    const std::string& Text() const { return out_; }

private:
    void Separate();
    std::string out_;
    bool first_ = true;
};

std::string SubtypeName(const GUID& subtype);
std::string FourCcName(ULONG fourcc);

// A stream's range at `index`; null for an empty slot.
const KS_DATARANGE_VIDEO* RangeAt(const HW_STREAM_INFORMATION& stream, ULONG index);

// "streams": one array of ranges per stream of the camera's stream table.
void JsonStreams(Json& j, const CameraContext& camera);
// "formats": the FormatList with each record's frames and still sizes.
void JsonFormats(Json& j, const FormatList& formats);
// "alt_settings" and "procamp_items".
void JsonAltSettingsAndItems(Json& j, const DescriptorTables& tables);
// "flags": the capability flags, by name.
void JsonFlags(Json& j, const DescriptorTables& tables);

// " alt:bandwidth" for each alternate setting, on the current line.
void PrintAltSettings(const AltSettingTable& settings);
// " name=value" for each capability flag, on the current line.
void PrintFlags(const DescriptorTables& tables);

}  // namespace host
