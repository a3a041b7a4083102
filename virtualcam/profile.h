// A virtual camera described as data: what its descriptors say, what its controls and registers hold and
// how strictly it answers. Tests start from DefaultProfile() and change fields (or use the variant helpers
// at the end) to build the cameras the driver must cope with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virtualcam {

// A GUID in wire order: the first three fields little-endian, the last eight bytes as written.
using Guid = std::array<uint8_t, 16>;

Guid MakeGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::array<uint8_t, 8> data4);

extern const Guid kGuidYuy2;                // {32595559-0000-0010-8000-00AA00389B71}
extern const Guid kGuidH264;                // {34363248-0000-0010-8000-00AA00389B71}
extern const Guid kGuidVendorExtension;     // {63610682-5070-49AB-B8CC-B3855E8D221D}
extern const Guid kGuidVendorExtensionAlt;  // {7D5A1D99-5B32-428B-8CAD-671B8A65F37A}

constexpr uint16_t kChipIdRegister = 0x20FF;
constexpr uint16_t kVideoPriorityRegister = 0x250C;

enum class FormatKind : uint8_t {
    kUncompressed,  // VS_FORMAT_UNCOMPRESSED, streamed as YUY2
    kMjpeg,         // VS_FORMAT_MJPEG, streamed as 4:2:2 JPEG
    kFrameBased,    // VS_FORMAT_FRAME_BASED (UVC 1.5 style); described, never streamed
};

struct FrameSize {
    uint16_t width = 0;
    uint16_t height = 0;
};

struct FrameDescription {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint32_t> intervals;  // discrete intervals, 100-ns units, in descriptor order
    bool continuous = false;          // bFrameIntervalType 0: min/max/step below instead of the list
    uint32_t minInterval = 0;
    uint32_t maxInterval = 0;
    uint32_t intervalStep = 0;
    uint32_t defaultInterval = 0;  // 0: the first listed interval (or the minimum)
};

struct FormatDescription {
    FormatKind kind = FormatKind::kUncompressed;
    Guid guid{};  // uncompressed and frame-based formats
    uint8_t bitsPerPixel = 16;
    uint8_t defaultFrameIndex = 1;
    std::vector<FrameDescription> frames;
    std::vector<FrameSize> stillFrames;  // non-empty: a still image frame descriptor follows the frames
    bool colorMatching = false;          // a colour matching descriptor closes the format
};

enum class ControlKind : uint8_t {
    kRange,   // a value between min and max
    kBitmap,  // one bit of `res` (auto-exposure mode: GET_RES is the set of modes offered)
};

// One camera-terminal or processing-unit control. Requests must carry wLength == size (see
// Behaviour::strictLength for how a mismatch is answered).
struct ControlTraits {
    uint8_t selector = 0;
    uint8_t size = 1;
    bool isSigned = false;
    ControlKind kind = ControlKind::kRange;
    int32_t min = 0;
    int32_t max = 0;
    int32_t res = 1;
    int32_t def = 0;
    uint8_t info = 0x03;       // GET_INFO: bit 0 GET, bit 1 SET, bit 3 autoupdate (bit 2 is added while
                               // an automatic mode owns the control)
    bool answersRange = true;  // GET_MIN/GET_MAX/GET_RES answered; on/off controls stall them
};

// A plain extension-unit control (selectors 1 to 5 are the register protocol and behave as that).
struct XuControlTraits {
    uint8_t selector = 0;
    uint8_t size = 1;
    uint8_t info = 0x03;
    std::vector<uint8_t> initial{};  // GET_CUR before any SET_CUR, and GET_DEF; padded with zeros
};

struct CameraTerminal {
    uint8_t id = 1;
    uint8_t controlSize = 3;  // bControlSize of bmControls
    uint32_t bmControls = 0;  // UVC bit numbering (D1 auto-exposure mode ... D17 focus auto)
    std::vector<ControlTraits> controls;
};

struct ProcessingUnit {
    uint8_t id = 2;
    uint8_t sourceId = 1;
    uint8_t controlSize = 2;
    uint32_t bmControls = 0;  // D0 brightness ... D12 white-balance temperature auto
    uint16_t maxMultiplier = 0;
    std::vector<ControlTraits> controls;
};

struct ExtensionUnit {
    bool present = true;
    uint8_t id = 3;
    uint8_t sourceId = 2;
    Guid guid{};
    uint8_t controlSize = 2;
    uint32_t bmControls = 0;  // bit n announces control selector n + 1
    std::vector<XuControlTraits> controls;
};

struct OutputTerminal {
    uint8_t id = 4;
    uint8_t sourceId = 3;
};

// Where an extra (vendor or hostile) descriptor goes in the configuration descriptor.
enum class DescriptorPlace : uint8_t {
    kAfterConfiguration,     // right behind the configuration descriptor, before the IAD
    kInControlInterface,     // among the class-specific VC descriptors (counted in the VC header)
    kAfterControlInterface,  // behind the VC interface's endpoints
    kInStreamingInterface,   // behind the last format (counted in the VS input header)
    kEnd,                    // behind everything
};

struct ExtraDescriptor {
    DescriptorPlace place = DescriptorPlace::kEnd;
    std::vector<uint8_t> bytes;  // written as given; bLength is not fixed up
};

// The bridge's 8-bit registers (extension-unit selectors 2/3, vendor request 0), the sensor's 16-bit
// registers (selectors 4/5, vendor request 8) and the sensor variables reached through its address and
// data register pair. Unset registers read 0.
struct RegisterFile {
    std::map<uint16_t, uint8_t> bytes;
    std::map<uint16_t, uint16_t> words;
    std::map<uint16_t, uint16_t> variables;
    uint16_t variableAddressRegister = 0x098C;
    uint16_t variableDataRegister = 0x0990;
    uint16_t redGainVariable = 0xA34E;  // the picture follows these three variables (128 = unity)
    uint16_t greenGainVariable = 0xA34F;
    uint16_t blueGainVariable = 0xA350;
};

struct Behaviour {
    // false: a GET with wLength above the control size answers the control's bytes (a short reply) and a
    // SET with extra bytes uses the leading ones, as most cameras do; shorter requests always stall.
    // true: every wLength other than the control size stalls.
    bool strictLength = false;
    // A manual control refuses SET_CUR (wrong state) while its automatic mode is on.
    bool autoModeLocksManual = true;
    // Non-zero: every probe answers this dwMaxPayloadTransferSize instead of the computed one.
    uint32_t fixedMaxPayloadTransferSize = 0;
    // Still probe/commit and the trigger are answered only for still methods 2 and 3; true answers the
    // still probe for method 1 too (some cameras do).
    bool stillProbeWithMethod1 = false;
    uint8_t jpegQuality = 85;
    bool idleHeaderPackets = false;  // between frames send 12-byte header-only packets instead of empty
    bool mjpegOmitHuffman = false;   // strip DHT segments (standard tables), as many webcams do
};

struct Profile {
    // Device descriptor.
    uint16_t bcdUSB = 0x0200;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t bMaxPacketSize0 = 64;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    bool highSpeed = true;
    uint8_t bMaxPower = 250;  // 2-mA units
    bool interfaceAssociation = true;

    // Video control interface (interface 0).
    uint16_t bcdUVC = 0x0100;  // 0x0100 and 0x0110 use 26 and 34-byte probes, 0x0150 48 bytes
    uint32_t clockFrequency = 48000000;
    CameraTerminal cameraTerminal;
    ProcessingUnit processingUnit;
    ExtensionUnit extensionUnit;
    OutputTerminal outputTerminal;
    bool statusEndpoint = true;
    uint8_t statusEndpointAddress = 0x83;
    uint16_t statusPacketSize = 16;

    // Video streaming interface (interface 1).
    std::vector<FormatDescription> formats;
    uint8_t stillCaptureMethod = 2;
    uint8_t isoEndpointAddress = 0x81;
    std::vector<uint16_t> altPacketSizes;  // wMaxPacketSize of alternate settings 1..N (with mult bits)
    // A bulk camera instead: alternate setting 0 carries one bulk IN endpoint and there are no other
    // settings; the commit starts the stream, selecting setting 0 stops it, and each frame goes out as
    // one payload transfer (header, then the frame) ended by a short or zero-length packet.
    bool bulkStreaming = false;
    uint8_t bulkEndpointAddress = 0x81;
    uint16_t bulkPacketSize = 512;

    // Extras.
    bool audioInterfaces = false;  // a microphone function on interfaces 2 and 3
    std::vector<ExtraDescriptor> extraDescriptors;

    RegisterFile registers;
    Behaviour behaviour;
};

// The built-in camera: 0x1209:0x0001, high speed, YUY2 and MJPEG, still method 2, chip id 0x88.
Profile DefaultProfile();

// A second camera of the family that differs wherever a camera's own facts matter to the driver:
// 0x1209:0x0002, MJPEG before YUY2 (format indexes 1 and 2), still method 1, the extension unit on
// id 4, no high-bandwidth endpoint (and the unit says so), chip id 0xA2.
Profile SecondProfile();

// The profiles a user can choose by name (`tovacam --profile NAME`), in the order they are listed.
struct NamedProfile {
    const char* name;
    const char* summary;  // one line
    Profile (*make)();
};
// A bulk camera of the family: 0x1209:0x0003, the default camera's formats streamed over a bulk
// endpoint of 512-byte packets, no still image.
Profile BulkProfile();

const std::vector<NamedProfile>& NamedProfiles();
std::optional<Profile> ProfileNamed(std::string_view name);

// Bytes carried by one (micro)frame for a wMaxPacketSize (base size times 1 + the multiplier bits).
uint32_t PacketBytes(uint16_t wMaxPacketSize);

// Variants (each changes only what the name says and keeps the descriptors consistent).
void SetChipId(Profile& profile, uint8_t chipId);
void MoveExtensionUnit(Profile& profile, uint8_t unitId);  // the output terminal takes the old id
void RemoveExtensionUnit(Profile& profile);
void RemoveStillFrames(Profile& profile);
void SetStillMethod(Profile& profile, uint8_t method);
void MakeFullSpeed(Profile& profile);  // 1-ms frames, packets up to 1023 bytes, USB 1.1 device
void AddVendorDescriptor(Profile& profile, DescriptorPlace place);
// Inserts an H.264 frame-based format (two frames) before format `position` (0-based; past the end
// appends it).
void AddFrameBasedFormat(Profile& profile, size_t position);

}  // namespace virtualcam
