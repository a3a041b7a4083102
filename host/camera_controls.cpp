/*
 * Reaches camera controls by name through kernel-streaming property requests on a kssim::Adapter.
 * Catalogue builds, once, a fixed list of ControlDef entries, each holding range, read and write
 * closures. ValueControl, ModeControl and CustomControl make these for the proc-amp and
 * camera-control sets, and for the private set carried in CustomPropRecord. Describe runs range
 * and read and drops a control when either fails; that is how ListControls and GetControl leave
 * out what the driver refuses. SetControl calls the write closure directly, and
 * ApplyControlAssignments parses a comma list in full before setting each item in order.
 */
#include "host/camera_controls.h"

#include <cstring>
#include <functional>
#include <memory>

#include <ksmedia.h>

#include "driver/controls/custom_prop_record.h"
#include "host/camera_host.h"

namespace host {
namespace {

// step is 1 unless the driver reports a stepping.
struct Range {
    long min = 0;
    long max = 0;
    long step = 1;
    long def = 0;
};

// flags holds the words the listing shows, such as "auto" and "inactive".
struct Reading {
    long value = 0;
    std::vector<std::string> flags;
};

// Proc-amp and camera control share one layout: header, value, flags, capabilities.
struct ValueProperty {
    KSPROPERTY Property;
    LONG Value;
    ULONG Flags;
    ULONG Capabilities;
};
// These asserts tie the one layout to both system structures, so the same buffer serves either
// set.
static_assert(sizeof(ValueProperty) == sizeof(KSPROPERTY_VIDEOPROCAMP_S));
static_assert(sizeof(ValueProperty) == sizeof(KSPROPERTY_CAMERACONTROL_S));

// One struct is both request and answer: the driver reads the property header and writes Value,
// Flags and Capabilities back over it. Zeroing first keeps stale bytes out of the request.
NTSTATUS GetValue(kssim::Adapter& adapter, const GUID& set, ULONG id, ValueProperty* out) {
    std::memset(out, 0, sizeof(*out));
    out->Property.Set = set;
    out->Property.Id = id;
    out->Property.Flags = KSPROPERTY_TYPE_GET;
    return adapter.Property(out, sizeof(*out), out, sizeof(*out), nullptr);
}

// flags carries the auto or manual mode. The answer written back into in is discarded.
NTSTATUS SetValue(kssim::Adapter& adapter, const GUID& set, ULONG id, LONG value, ULONG flags) {
    ValueProperty in{};
    in.Property.Set = set;
    in.Property.Id = id;
    in.Property.Flags = KSPROPERTY_TYPE_SET;
    in.Value = value;
    in.Flags = flags;
    return adapter.Property(&in, sizeof(in), &in, sizeof(in), nullptr);
}

// Cleared, then sent as both input and output, so the reply fills the caller's record.
NTSTATUS GetCustom(kssim::Adapter& adapter, ULONG id, CustomPropRecord* record) {
    std::memset(record, 0, sizeof(*record));
    record->Property.Set = PROPSETID_CUSTOM_PROP;
    record->Property.Id = id;
    record->Property.Flags = KSPROPERTY_TYPE_GET;
    return adapter.Property(record, sizeof(*record), record, sizeof(*record), nullptr);
}

// Unlike GetCustom, this does not clear the record. The caller's Value and every other byte go out
// as they are; only the property header is overwritten.
NTSTATUS SetCustom(kssim::Adapter& adapter, CustomPropRecord* record, ULONG id) {
    record->Property.Set = PROPSETID_CUSTOM_PROP;
    record->Property.Id = id;
    record->Property.Flags = KSPROPERTY_TYPE_SET;
    return adapter.Property(record, sizeof(*record), record, sizeof(*record), nullptr);
}

// The stepping range and default an application gets for IAMVideoProcAmp::GetRange: basic support for
// the range, default values for the default.
std::optional<Range> ItemRange(kssim::Adapter& adapter, const GUID& set, ULONG id) {
    // The first request has no output buffer and only asks for the size. Unless the driver answers
    // STATUS_BUFFER_OVERFLOW with room for at least a description, the control is treated as
    // absent.
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
    ULONG size = 0;
    if (adapter.Property(&property, sizeof(property), nullptr, 0, &size) != STATUS_BUFFER_OVERFLOW ||
        size < sizeof(KSPROPERTY_DESCRIPTION)) {
        return std::nullopt;
    }
    std::vector<uint8_t> answer(size);
    // The answer is a description followed by MembersListCount lists. Each list is a
    // KSPROPERTY_MEMBERSHEADER and then MembersCount items of MembersSize bytes.
    if (!NT_SUCCESS(adapter.Property(&property, sizeof(property), answer.data(), size, &size))) {
        return std::nullopt;
    }
    Range range;
    bool stepped = false;
    KSPROPERTY_DESCRIPTION description;
    // memcpy reads the structures from any offset in the byte buffer without alignment concerns.
    std::memcpy(&description, answer.data(), sizeof(description));
    size_t at = sizeof(description);
    // Both the list count and the bytes left bound the walk, so a count larger than the data ends
    // the loop instead of reading past answer.
    for (ULONG i = 0; i < description.MembersListCount && at + sizeof(KSPROPERTY_MEMBERSHEADER) <= size;
         ++i) {
        KSPROPERTY_MEMBERSHEADER header;
        std::memcpy(&header, answer.data() + at, sizeof(header));
        at += sizeof(header);
        const size_t bytes = size_t{header.MembersSize} * header.MembersCount;
        // A list claiming more bytes than remain stops the walk; anything found before it is kept.
        if (at + bytes > size) {
            break;
        }
        // Only the first item of a ranges list is used, and a later ranges list overwrites an
        // earlier one. The default comes from a values list flagged as default.
        if ((header.MembersFlags == KSPROPERTY_MEMBER_RANGES ||
             header.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
            header.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG) && header.MembersCount > 0) {
            KSPROPERTY_STEPPING_LONG stepping;
            std::memcpy(&stepping, answer.data() + at, sizeof(stepping));
            range.min = stepping.Bounds.SignedMinimum;
            range.max = stepping.Bounds.SignedMaximum;
            range.step = static_cast<LONG>(stepping.SteppingDelta);
            stepped = true;
        } else if (header.MembersFlags == KSPROPERTY_MEMBER_VALUES &&
                   (header.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) && header.MembersSize >= sizeof(LONG) &&
                   header.MembersCount > 0) {
            LONG value;
            std::memcpy(&value, answer.data() + at, sizeof(value));
            range.def = value;
        }
        at += bytes;
    }
    // Without a range list the control is dropped, even if a default was found; with a range but
    // no default, def stays 0.
    if (!stepped) {
        return std::nullopt;
    }
    return range;
}

// Reads 64-bit slots of the private reply, each narrowed to long: min from offset 40, max from 32,
// step from 48 and default from 56.
std::optional<Range> WideRangeOf(kssim::Adapter& adapter, ULONG id) {
    auto record = std::make_unique<CustomPropRecord>();
    if (!NT_SUCCESS(GetCustom(adapter, id, record.get()))) {
        return std::nullopt;
    }
    return Range{static_cast<long>(CustomSlot64(*record, 40)), static_cast<long>(CustomSlot64(*record, 32)),
                 static_cast<long>(CustomSlot64(*record, 48)), static_cast<long>(CustomSlot64(*record, 56))};
}

// min is the reply's Value; max, step and default come from the 32-bit slots at 32, 36 and 40. The
// id asked for is the one passed, which the catalogue chooses separately from the control's own
// id.
std::optional<Range> CompactRangeOf(kssim::Adapter& adapter, ULONG id) {
    auto record = std::make_unique<CustomPropRecord>();
    if (!NT_SUCCESS(GetCustom(adapter, id, record.get()))) {
        return std::nullopt;
    }
    return Range{record->Value, CustomSlot32(*record, 32), CustomSlot32(*record, 36),
                 CustomSlot32(*record, 40)};
}

using RangeFn = std::function<std::optional<Range>(kssim::Adapter&)>;
using ReadFn = std::function<std::optional<Reading>(kssim::Adapter&)>;
using WriteFn = std::function<NTSTATUS(kssim::Adapter&, long)>;

// set is the listing's name for the property set, not a GUID.
struct ControlDef {
    const char* name;
    const char* set;
    unsigned id;
    const char* type;
    RangeFn range;
    ReadFn read;
    WriteFn write;
};

// The step is always 1.
RangeFn Fixed(long min, long max, long def) {
    return [=](kssim::Adapter&) { return std::optional<Range>(Range{min, max, 1, def}); };
}

// The auto flag of a proc-amp or camera-control value, as the listing shows it.
std::vector<std::string> AutoFlags(ULONG flags, bool inactiveWhenAuto) {
    // Only the auto bit produces words. inactiveWhenAuto marks a value that the automatic mode
    // overrides.
    if ((flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO) == 0) {
        return {};
    }
    return inactiveWhenAuto ? std::vector<std::string>{"auto", "inactive"} : std::vector<std::string>{"auto"};
}

// A proc-amp or camera-control value that keeps the control's mode when it is set.
ControlDef ValueControl(const char* name, const char* setName, const GUID* set, ULONG id, const char* type,
                        bool inactiveWhenAuto) {
    // The set GUID is captured by pointer, so it must outlive the closures; Catalogue passes
    // addresses of global GUIDs.
    return {name,
            setName,
            id,
            type,
            [=](kssim::Adapter& a) { return ItemRange(a, *set, id); },
            [=](kssim::Adapter& a) -> std::optional<Reading> {
                ValueProperty p;
                if (!NT_SUCCESS(GetValue(a, *set, id, &p))) {
                    return std::nullopt;
                }
                return Reading{p.Value, AutoFlags(p.Flags, inactiveWhenAuto)};
            },
            [=](kssim::Adapter& a, long value) {
                ValueProperty p;
                const NTSTATUS status = GetValue(a, *set, id, &p);
                // Sends back the current mode flags, so setting a value does not turn auto off. If
                // the get fails or reports no flags, the value is set in manual mode.
                const ULONG flags =
                    NT_SUCCESS(status) && p.Flags != 0 ? p.Flags : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
                return SetValue(a, *set, id, value, flags);
            }};
}

// The automatic mode of a proc-amp or camera-control value as its own control: On and Off are the
// values the listing shows for auto and manual.
ControlDef ModeControl(const char* name, const char* setName, const GUID* set, ULONG id, const char* type,
                       long on, long off) {
    // The range is fixed. A "menu" control runs from 0, others from off; max and default are on.
    // exposure_auto (on 3, off 1) gives 0..3 with default 3, and white_balance_temperature_auto
    // gives 0..1 with default 1.
    return {name,
            setName,
            id,
            type,
            Fixed(type[0] == 'm' ? 0 : off, on, on),
            [=](kssim::Adapter& a) -> std::optional<Reading> {
                ValueProperty p;
                if (!NT_SUCCESS(GetValue(a, *set, id, &p))) {
                    return std::nullopt;
                }
                // Reads on whenever the auto bit is set, and off otherwise.
                return Reading{(p.Flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO) ? on : off, {}};
            },
            [=](kssim::Adapter& a, long value) -> NTSTATUS {
                // Only on and off are accepted, even inside the range shown: exposure_auto refuses
                // 0 and 2.
                if (value != on && value != off) {
                    return STATUS_INVALID_PARAMETER;
                }
                // The current value is sent back unchanged, so only the mode moves.
                ValueProperty p;
                const NTSTATUS status = GetValue(a, *set, id, &p);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                return SetValue(
                    a, *set, id, p.Value,
                    value == on ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
            }};
}

// A private-set value read from Value; ReadId names the id that answers, when it is not the one set.
ControlDef CustomControl(const char* name, ULONG id, const char* type, RangeFn range, ULONG readId = ~0u) {
    // ~0u means reads use id. Otherwise reads go to readId while writes still go to id.
    const ULONG getId = readId == ~0u ? id : readId;
    return {name,
            "custom",
            id,
            type,
            std::move(range),
            [=](kssim::Adapter& a) -> std::optional<Reading> {
                auto record = std::make_unique<CustomPropRecord>();
                if (!NT_SUCCESS(GetCustom(a, getId, record.get()))) {
                    return std::nullopt;
                }
                return Reading{record->Value, {}};
            },
            [=](kssim::Adapter& a, long value) {
                // Read first, so whatever else the record carries (the auto-bandwidth byte) stays.
                auto record = std::make_unique<CustomPropRecord>();
                // If this get fails, the record stays as GetCustom zeroed it, and only Value is
                // sent.
                GetCustom(a, getId, record.get());
                record->Value = static_cast<LONG>(value);
                return SetCustom(a, record.get(), id);
            }};
}

const std::vector<ControlDef>& Catalogue() {
    // Built on first use. Initialising a function-local static is thread-safe since C++11. This
    // order is the order ListControls reports.
    static const std::vector<ControlDef> controls = [] {
        const GUID* pa = &PROPSETID_VIDCAP_VIDEOPROCAMP;
        const GUID* cc = &PROPSETID_VIDCAP_CAMERACONTROL;
        const char* paName = "video_proc_amp";
        const char* ccName = "camera_control";
        // A mode entry and a value entry may share one property: one reads and writes its auto
        // flag, the other its value.
        std::vector<ControlDef> c = {
            ValueControl("brightness", paName, pa, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, "int", false),
            ValueControl("contrast", paName, pa, KSPROPERTY_VIDEOPROCAMP_CONTRAST, "int", false),
            ValueControl("hue", paName, pa, KSPROPERTY_VIDEOPROCAMP_HUE, "int", false),
            ValueControl("saturation", paName, pa, KSPROPERTY_VIDEOPROCAMP_SATURATION, "int", false),
            ValueControl("sharpness", paName, pa, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, "int", false),
            ValueControl("gamma", paName, pa, KSPROPERTY_VIDEOPROCAMP_GAMMA, "int", false),
            ModeControl("white_balance_temperature_auto", paName, pa, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE,
                        "bool", 1, 0),
            ValueControl("white_balance_temperature", paName, pa, KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, "int",
                         true),
            ValueControl("backlight_compensation", paName, pa, KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION,
                         "int", false),
            ValueControl("gain", paName, pa, KSPROPERTY_VIDEOPROCAMP_GAIN, "int", false),
            ValueControl("power_line_frequency", paName, pa, KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY,
                         "menu", false),
            // As v4l2 numbers it: 1 manual, 3 aperture priority.
            ModeControl("exposure_auto", ccName, cc, KSPROPERTY_CAMERACONTROL_EXPOSURE, "menu", 3, 1),
            ValueControl("exposure_absolute", ccName, cc, KSPROPERTY_CAMERACONTROL_EXPOSURE, "int", true),
            ValueControl("exposure_auto_priority", ccName, cc,
                         KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY, "bool", false),
            // The picture features go through the private set, as the property pages send them.
            CustomControl("privacy", 13, "bool", Fixed(0, 1, 0)),
            CustomControl("horizontal_flip", 16, "bool", Fixed(0, 1, 0)),
            CustomControl("vertical_flip", 17, "bool", Fixed(0, 1, 0)),
            CustomControl("rotate", 4, "menu", [](kssim::Adapter& a) { return WideRangeOf(a, 4); }),
            CustomControl("zoom", 27, "int", [](kssim::Adapter& a) { return WideRangeOf(a, 27); }),
            CustomControl("pan", 29, "int", [](kssim::Adapter& a) { return WideRangeOf(a, 29); }),
            CustomControl("tilt", 28, "int", [](kssim::Adapter& a) { return WideRangeOf(a, 28); }),
            CustomControl("color_enable", 44, "bool", Fixed(0, 1, 1)),
            CustomControl("bandwidth", 2, "int", [](kssim::Adapter& a) { return CompactRangeOf(a, 21); }),
            CustomControl("red_gain", 46, "int", [](kssim::Adapter& a) { return CompactRangeOf(a, 49); }),
            CustomControl("green_gain", 47, "int", [](kssim::Adapter& a) { return CompactRangeOf(a, 50); }),
            CustomControl("blue_gain", 48, "int", [](kssim::Adapter& a) { return CompactRangeOf(a, 51); }),
        };
        return c;
    }();
    return controls;
}

// Linear search for an exact name, first match wins. The pointer stays valid because the static
// catalogue never changes.
const ControlDef* Find(const std::string& name) {
    for (const ControlDef& def : Catalogue()) {
        if (name == def.name) {
            return &def;
        }
    }
    return nullptr;
}

// Both requests are made before either result is checked; a control is described only when both
// succeed.
std::optional<ControlInfo> Describe(kssim::Adapter& adapter, const ControlDef& def) {
    const std::optional<Range> range = def.range(adapter);
    const std::optional<Reading> reading = def.read(adapter);
    if (!range || !reading) {
        return std::nullopt;
    }
    ControlInfo info;
    info.name = def.name;
    info.set = def.set;
    info.id = def.id;
    info.type = def.type;
    info.min = range->min;
    info.max = range->max;
    info.step = range->step;
    info.def = range->def;
    info.value = reading->value;
    info.flags = reading->flags;
    return info;
}

std::string UnknownName(const std::string& name) {
    return "unknown control '" + name + "' (see `tovacam controls` for the names)";
}

}  // namespace

// Each control is probed on its own, so one refusal drops only that entry.
std::vector<ControlInfo> ListControls(kssim::Adapter& adapter) {
    std::vector<ControlInfo> list;
    for (const ControlDef& def : Catalogue()) {
        if (std::optional<ControlInfo> info = Describe(adapter, def)) {
            list.push_back(std::move(*info));
        }
    }
    return list;
}

std::optional<ControlInfo> GetControl(kssim::Adapter& adapter, const std::string& name, std::string* error) {
    const ControlDef* def = Find(name);
    if (def == nullptr) {
        *error = UnknownName(name);
        return std::nullopt;
    }
    std::optional<ControlInfo> info = Describe(adapter, *def);
    if (!info) {
        *error = "the camera does not offer '" + name + "'";
    }
    return info;
}

// Only the name is checked here; the value is not compared against the range shown, and each write
// closure does its own checking.
bool SetControl(kssim::Adapter& adapter, const std::string& name, long value, std::string* error) {
    const ControlDef* def = Find(name);
    if (def == nullptr) {
        *error = UnknownName(name);
        return false;
    }
    const NTSTATUS status = def->write(adapter, value);
    if (!NT_SUCCESS(status)) {
        *error = "setting " + name + " to " + std::to_string(value) + " failed: " + StatusText(status);
        return false;
    }
    return true;
}

// Splits at commas. An empty text, a trailing comma or two commas in a row yield an empty item,
// which fails. strtol uses base 0, so "0x10" is hex and "010" is octal. Example: "gain=5,hue=-3"
// gives ("gain", 5) and ("hue", -3). Pairs already appended stay in out when a later item fails.
bool ParseControlAssignments(const std::string& text, std::vector<std::pair<std::string, long>>* out,
                             std::string* error) {
    size_t start = 0;
    // Runs while start <= size, so the empty item after a trailing comma is still parsed and
    // rejected. After the last item, start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        const size_t eq = item.find('=');
        char* rest = nullptr;
        // rest stays null when there is no '=', which the check below catches. A number out of
        // range is clamped by strtol to LONG_MAX or LONG_MIN and accepted.
        const long value = eq == std::string::npos ? 0 : std::strtol(item.c_str() + eq + 1, &rest, 0);
        // eq == 0 rejects an empty name, eq + 1 == size an empty value, and *rest != '\0' trailing
        // text such as "5x".
        if (eq == 0 || eq == std::string::npos || eq + 1 == item.size() || rest == nullptr || *rest != '\0') {
            *error = "expected NAME=VALUE, got '" + item + "'";
            return false;
        }
        out->emplace_back(item.substr(0, eq), value);
        start = end + 1;
    }
    return true;
}

// Every item is parsed before any set, so a malformed item changes nothing. A failing set leaves
// the earlier assignments in place.
bool ApplyControlAssignments(kssim::Adapter& adapter, const std::string& text, std::string* error) {
    std::vector<std::pair<std::string, long>> assignments;
    if (!ParseControlAssignments(text, &assignments, error)) {
        return false;
    }
    for (const auto& [name, value] : assignments) {
        if (!SetControl(adapter, name, value, error)) {
            return false;
        }
    }
    return true;
}

bool RequestSnapshot(kssim::Adapter& adapter, std::string* error) {
    // The request is a set of private id 7 with Value 1 and the rest of the record zeroed.
    auto record = std::make_unique<CustomPropRecord>();
    std::memset(record.get(), 0, sizeof(*record));
    record->Value = 1;
    const NTSTATUS status = SetCustom(adapter, record.get(), 7);
    if (!NT_SUCCESS(status)) {
        *error = "the snapshot request failed: " + StatusText(status);
        return false;
    }
    return true;
}

// Names come from the catalogue alone; no device is asked.
std::vector<std::string> KnownControlNames() {
    std::vector<std::string> names;
    for (const ControlDef& def : Catalogue()) {
        names.emplace_back(def.name);
    }
    return names;
}

}  // namespace host
