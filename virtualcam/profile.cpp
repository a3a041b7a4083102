/*
 * Builds the camera profiles the virtual device presents: descriptor data, control tables,
 * register contents and behaviour flags. DefaultProfile is the base profile. SecondProfile and
 * BulkProfile copy it and change it through the variant helpers, which edit a Profile in place.
 * NamedProfiles maps user-visible names to these builders, and ProfileNamed runs the matching
 * builder to return a fresh copy. The helpers keep linked fields consistent, such as unit ids with
 * the output terminal's source, and the still method with the still frames.
 */
#include "virtualcam/profile.h"

#include <algorithm>

#include "virtualcam/uvc.h"

namespace virtualcam {

// The first three fields are stored little-endian and data4 is copied byte for byte.
Guid MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::array<uint8_t, 8> data4) {
    Guid guid{};
    StoreLe32(guid.data(), data1);
    StoreLe16(guid.data() + 4, data2);
    StoreLe16(guid.data() + 6, data3);
    std::copy(data4.begin(), data4.end(), guid.begin() + 8);
    return guid;
}

const Guid kGuidYuy2 = MakeGuid(0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
const Guid kGuidH264 = MakeGuid(0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
const Guid kGuidVendorExtension =
    MakeGuid(0x63610682, 0x5070, 0x49AB, {0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D});
const Guid kGuidVendorExtensionAlt =
    MakeGuid(0x7D5A1D99, 0x5B32, 0x428B, {0x8C, 0xAD, 0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A});

namespace {

// 100-ns units: 333333 is about 30 fps, then 20, 15, 10 and 5 fps.
constexpr uint32_t kDefaultIntervals[] = {333333, 500000, 666666, 1000000, 2000000};

// bmControls bits by UVC numbering.
constexpr uint32_t Bit(int n) {
    return 1u << n;
}

// Only the uncompressed format gets a GUID; the other kinds keep all zeros.
FormatDescription MakeFormat(FormatKind kind, std::initializer_list<FrameSize> sizes,
                             std::vector<FrameSize> stills) {
    FormatDescription format;
    format.kind = kind;
    format.guid = kind == FormatKind::kUncompressed ? kGuidYuy2 : Guid{};
    format.bitsPerPixel = 16;
    for (const FrameSize& size : sizes) {
        FrameDescription frame;
        frame.width = size.width;
        frame.height = size.height;
        // Every frame size gets the same five intervals, fastest first.
        frame.intervals.assign(std::begin(kDefaultIntervals), std::end(kDefaultIntervals));
        format.frames.push_back(frame);
    }
    format.stillFrames = std::move(stills);
    return format;
}

// Camera-terminal controls. The exposure time is in 100-us units; the default matches the exposure the
// driver assumes (2^-6 s).
std::vector<ControlTraits> CameraTerminalControls() {
    // Auto-exposure mode offers bits 0 and 3 (res 0x09) with bit 3 as the default, and the default
    // exposure of 157 × 100 µs = 15.7 ms is close to 2^-6 s = 15.625 ms; info 0x0B adds autoupdate
    // to GET and SET.
    return {
        {.selector = uvc::kCtAeMode,
         .size = 1,
         .kind = ControlKind::kBitmap,
         .res = 0x09,
         .def = 0x08,
         .answersRange = false},
        {.selector = uvc::kCtAePriority, .size = 1, .max = 1, .def = 0, .answersRange = false},
        {.selector = uvc::kCtExposureAbsolute, .size = 4, .min = 1, .max = 10000, .def = 157, .info = 0x0B},
        {.selector = uvc::kCtFocusAbsolute, .size = 2, .max = 255, .def = 68, .info = 0x0B},
        {.selector = uvc::kCtFocusAuto, .size = 1, .max = 1, .def = 1, .answersRange = false},
        {.selector = uvc::kCtPrivacy, .size = 1, .max = 1, .def = 0, .answersRange = false},
    };
}

// Processing-unit controls, on the 0..100 scales the driver and its pages show.
std::vector<ControlTraits> ProcessingUnitControls() {
    // Two-byte 0..100 controls with 50 as the default.
    auto percent = [](uint8_t selector) {
        return ControlTraits{.selector = selector, .size = 2, .max = 100, .def = 50};
    };
    return {
        {.selector = uvc::kPuBacklight, .size = 2, .max = 1, .def = 0},
        percent(uvc::kPuBrightness),
        percent(uvc::kPuContrast),
        {.selector = uvc::kPuGain, .size = 2, .max = 255, .def = 64},
        {.selector = uvc::kPuPowerLine, .size = 1, .max = 2, .def = 1},
        percent(uvc::kPuHue),
        percent(uvc::kPuSaturation),
        percent(uvc::kPuSharpness),
        percent(uvc::kPuGamma),
        {.selector = uvc::kPuWhiteBalanceTemperature,
         .size = 2,
         .min = 2800,
         .max = 6500,
         .def = 4600,
         .info = 0x0B},
        {.selector = uvc::kPuWhiteBalanceTemperatureAuto,
         .size = 1,
         .max = 1,
         .def = 1,
         .answersRange = false},
    };
}

std::vector<XuControlTraits> ExtensionControls() {
    std::vector<uint8_t> version(16, 0);
    const char kVersion[] = "TOVACAM VC 1.00";
    // Copies the string without its terminator into 16 zeroed bytes, leaving the tail zero-padded;
    // selector 10 reports these bytes.
    std::copy(std::begin(kVersion), std::end(kVersion) - 1, version.begin());
    return {
        // Selector 1 answers the high-bandwidth flag; it is also how the driver finds the unit.
        {.selector = uvc::kXuProbe, .size = 1, .info = 0x01, .initial = {1}},
        {.selector = uvc::kXuAddress8, .size = 2},
        {.selector = uvc::kXuData8, .size = 1},
        {.selector = uvc::kXuAddress16, .size = 2},
        {.selector = uvc::kXuData16, .size = 2},
        {.selector = 9, .size = 4},
        {.selector = 10, .size = 16, .info = 0x01, .initial = version},
        {.selector = 11, .size = 64},
    };
}

}  // namespace

// Example: 0x13FC has a base size of 0x3FC = 1020 and multiplier bits of 2, so it carries 3 × 1020
// = 3060 bytes; 0x0A80 carries 2 × 640 = 1280.
uint32_t PacketBytes(uint16_t wMaxPacketSize) {
    return (wMaxPacketSize & 0x7FFu) * (((wMaxPacketSize >> 11) & 3u) + 1u);
}

Profile DefaultProfile() {
    Profile p;
    p.idVendor = 0x1209;
    p.idProduct = 0x0001;
    p.manufacturer = "Tovacam";
    p.product = "Tovacam Virtual Camera";
    p.serialNumber = "TVC0001";

    // Bits follow the UVC numbering, not positions in the controls vector.
    p.cameraTerminal.bmControls = Bit(1) | Bit(2) | Bit(3) | Bit(5) | Bit(17);
    p.cameraTerminal.controls = CameraTerminalControls();
    p.processingUnit.bmControls =
        Bit(0) | Bit(1) | Bit(2) | Bit(3) | Bit(4) | Bit(5) | Bit(6) | Bit(8) | Bit(9) | Bit(10) | Bit(12);
    p.processingUnit.controls = ProcessingUnitControls();
    p.extensionUnit.guid = kGuidVendorExtension;
    p.extensionUnit.controls = ExtensionControls();
    p.extensionUnit.bmControls = 0;
    // Derived from the selector list, so selectors 1 to 5 and 9 to 11 set bits 0 to 4 and 8 to 10.
    for (const XuControlTraits& control : p.extensionUnit.controls) {
        p.extensionUnit.bmControls |= Bit(control.selector - 1);
    }

    // YUY2 is format index 1 and MJPEG index 2, each with two still sizes, and the colour matching
    // descriptor closes the YUY2 format.
    p.formats.push_back(MakeFormat(FormatKind::kUncompressed,
                                   {{640, 480}, {352, 288}, {320, 240}, {176, 144}, {160, 120}},
                                   {{640, 480}, {320, 240}}));
    p.formats.back().colorMatching = true;
    p.formats.push_back(
        MakeFormat(FormatKind::kMjpeg, {{1280, 720}, {640, 480}, {320, 240}}, {{1280, 720}, {640, 480}}));
    p.stillCaptureMethod = 2;
    // The later sizes carry multiplier bits (high bandwidth), for example 0x0A80 and 0x13FC.
    p.altPacketSizes = {0x00C0, 0x0180, 0x0200, 0x0280, 0x0320, 0x03B0,
                        0x0A80, 0x0B20, 0x0BE0, 0x1380, 0x13FC};

    p.registers.bytes[kChipIdRegister] = 0x88;
    p.registers.bytes[kVideoPriorityRegister] = 82;
    // 128 is unity gain for each channel.
    p.registers.variables[p.registers.redGainVariable] = 128;
    p.registers.variables[p.registers.greenGainVariable] = 128;
    p.registers.variables[p.registers.blueGainVariable] = 128;
    return p;
}

Profile SecondProfile() {
    Profile p = DefaultProfile();
    p.idProduct = 0x0002;
    p.product = "Tovacam Second Virtual Camera";
    p.serialNumber = "TVC0002";
    // The swap makes MJPEG format index 1.
    std::swap(p.formats[0], p.formats[1]);
    // Method 1 also clears the still frame descriptors.
    SetStillMethod(p, 1);
    // The unit moves from id 3 to 4; the output terminal held 4, so it takes 3 and now reads from
    // 4.
    MoveExtensionUnit(p, 4);
    for (XuControlTraits& control : p.extensionUnit.controls) {
        if (control.selector == uvc::kXuProbe) {
            control.initial = {0};  // the high-bandwidth flag
        }
    }
    // One transaction per microframe at most: no multiplier bits.
    p.altPacketSizes = {0x00C0, 0x0180, 0x0200, 0x0280, 0x0320, 0x03B0, 0x03FC};
    SetChipId(p, 0xA2);
    return p;
}

Profile BulkProfile() {
    Profile p = DefaultProfile();
    p.idProduct = 0x0003;
    p.product = "Tovacam Bulk Virtual Camera";
    p.serialNumber = "TVC0003";
    // No isochronous alternate settings: streaming uses the bulk endpoint on setting 0.
    p.altPacketSizes.clear();
    p.bulkStreaming = true;
    SetStillMethod(p, 0);
    return p;
}

const std::vector<NamedProfile>& NamedProfiles() {
    // Built once at first use; each entry holds a builder, not a profile.
    static const std::vector<NamedProfile> kProfiles = {
        {"default", "1209:0001, YUY2 then MJPEG, still method 2, extension unit 3, high bandwidth",
         DefaultProfile},
        {"second", "1209:0002, MJPEG then YUY2, still method 1, extension unit 4, no high bandwidth",
         SecondProfile},
        {"bulk", "1209:0003, YUY2 then MJPEG over a bulk endpoint, one payload transfer a frame, no still",
         BulkProfile},
    };
    return kProfiles;
}

std::optional<Profile> ProfileNamed(std::string_view name) {
    for (const NamedProfile& named : NamedProfiles()) {
        if (name == named.name) {
            // Runs the builder, so every lookup returns a new, independent profile.
            return named.make();
        }
    }
    // Unknown or empty names give no profile; names are compared exactly.
    return std::nullopt;
}

void SetChipId(Profile& profile, uint8_t chipId) {
    profile.registers.bytes[kChipIdRegister] = chipId;
}

void MoveExtensionUnit(Profile& profile, uint8_t unitId) {
    const uint8_t old = profile.extensionUnit.id;
    profile.extensionUnit.id = unitId;
    // Swaps the ids so that two entities never share one.
    if (profile.outputTerminal.id == unitId) {
        profile.outputTerminal.id = old;
    }
    profile.outputTerminal.sourceId = unitId;
}

void RemoveExtensionUnit(Profile& profile) {
    profile.extensionUnit.present = false;
    // The output terminal then reads directly from the processing unit.
    profile.outputTerminal.sourceId = profile.processingUnit.id;
}

void RemoveStillFrames(Profile& profile) {
    for (FormatDescription& format : profile.formats) {
        format.stillFrames.clear();
    }
}

void SetStillMethod(Profile& profile, uint8_t method) {
    profile.stillCaptureMethod = method;
    // Methods 0 and 1 drop the still frames; higher methods keep the ones already listed but add
    // none.
    if (method < 2) {
        RemoveStillFrames(profile);
    }
}

void MakeFullSpeed(Profile& profile) {
    profile.highSpeed = false;
    profile.bcdUSB = 0x0110;
    // No size has multiplier bits, and 0x03FF = 1023 bytes is the largest.
    profile.altPacketSizes = {0x0080, 0x0100, 0x0200, 0x0300, 0x03FF};
}

// The first byte, 7, is the descriptor's own length and matches the byte count.
void AddVendorDescriptor(Profile& profile, DescriptorPlace place) {
    // A vendor-specific descriptor type (0x41) with a few bytes of private data.
    profile.extraDescriptors.push_back({place, {0x07, 0x41, 0x01, 0xDE, 0xAD, 0xBE, 0xEF}});
}

void AddFrameBasedFormat(Profile& profile, size_t position) {
    FormatDescription format;
    format.kind = FormatKind::kFrameBased;
    format.guid = kGuidH264;
    format.bitsPerPixel = 16;
    for (FrameSize size : {FrameSize{1280, 720}, FrameSize{640, 480}}) {
        FrameDescription frame;
        frame.width = size.width;
        frame.height = size.height;
        // Only 30 and 15 fps, and no still frames.
        frame.intervals = {333333, 666666};
        format.frames.push_back(frame);
    }
    // Clamping makes a position past the end append the format.
    position = std::min(position, profile.formats.size());
    profile.formats.insert(profile.formats.begin() + static_cast<std::ptrdiff_t>(position), format);
}

}  // namespace virtualcam
