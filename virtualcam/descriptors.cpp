/*
 * Builds the bytes of the USB device, configuration and string descriptors from a Profile, and the
 * number of alternate settings each interface offers. The configuration descriptor is built from
 * the inside out: each interface's contents go into their own byte vector first, so the header
 * before them can put the finished byte count in its length field. The pieces are then joined in a
 * fixed order. Raw extra descriptors from the profile are spliced in verbatim at the places they
 * name. The helpers share no state, and every result depends only on the Profile passed in.
 */
#include "virtualcam/descriptors.h"

#include <algorithm>

#include "virtualcam/uvc.h"

namespace virtualcam {

namespace {

constexpr uint8_t kTypeDevice = 0x01;
constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeInterface = 0x04;
constexpr uint8_t kTypeEndpoint = 0x05;
constexpr uint8_t kTypeInterfaceAssociation = 0x0B;
constexpr uint8_t kClassVideo = 0x0E;
constexpr uint8_t kClassAudio = 0x01;
// These indexes are used in two places: in the device descriptor's string fields and as the index
// BuildStringDescriptor answers for, so a change here changes both.
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Extras are copied in profile order with no checks, and they count toward whatever length field
// is computed afterwards, such as the video control header's wTotalLength or the configuration's
// total length.
void AppendExtras(Bytes& out, const Profile& profile, DescriptorPlace place) {
    for (const ExtraDescriptor& extra : profile.extraDescriptors) {
        if (extra.place == place) {
            Append(out, extra.bytes);
        }
    }
}

// Writes exactly `size` bytes, low byte first, and zero-fills past the fourth byte because a
// uint32_t has only four. For example, bmControls 0x0000020A with size 3 gives 0x0A, 0x02, 0x00.
void PutControls(Bytes& out, uint32_t bmControls, uint8_t size) {
    for (uint8_t i = 0; i < size; ++i) {
        out.push_back(i < 4 ? static_cast<uint8_t>(bmControls >> (8 * i)) : 0);
    }
}

// Standard 9-byte interface descriptor, with bInterfaceProtocol always 0.
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subclass,
                uint8_t iInterface) {
    return {9, kTypeInterface, number, alternate, endpoints, cls, subclass, 0, iInterface};
}

// maxPacket is written exactly as given, so any extra bits the caller wants in wMaxPacketSize must
// already be in the value.
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    Bytes out = {7, kTypeEndpoint, address, attributes};
    PutLe16(out, maxPacket);
    out.push_back(interval);
    return out;
}

Bytes Association(uint8_t first, uint8_t count, uint8_t cls, uint8_t subclass, uint8_t iFunction) {
    return {8, kTypeInterfaceAssociation, first, count, cls, subclass, 0, iFunction};
}

// --- Video control -------------------------------------------------------------------------------

Bytes CameraTerminalDescriptor(const CameraTerminal& ct) {
    // bLength is 15 fixed bytes plus the bmControls bytes, so controlSize 3 gives 18.
    Bytes out = {static_cast<uint8_t>(15 + ct.controlSize), uvc::kCsInterface, uvc::kVcInputTerminal, ct.id};
    PutLe16(out, 0x0201);  // ITT_CAMERA
    out.push_back(0);      // bAssocTerminal
    out.push_back(0);      // iTerminal
    PutLe16(out, 0);       // wObjectiveFocalLengthMin
    PutLe16(out, 0);       // wObjectiveFocalLengthMax
    PutLe16(out, 0);       // wOcularFocalLength
    out.push_back(ct.controlSize);
    PutControls(out, ct.bmControls, ct.controlSize);
    return out;
}

// UVC 1.0 layout (9 + n bytes, no bmVideoStandards); 1.1 and later add bmVideoStandards.
Bytes ProcessingUnitDescriptor(const ProcessingUnit& pu, uint16_t bcdUVC) {
    // With controlSize 2 this gives 11 bytes for bcdUVC 0x0100 and 12 bytes for 0x0110. The extra
    // trailing byte is written only in the second case.
    const bool standards = bcdUVC >= 0x0110;
    Bytes out = {static_cast<uint8_t>(9 + pu.controlSize + (standards ? 1 : 0)), uvc::kCsInterface,
                 uvc::kVcProcessingUnit, pu.id, pu.sourceId};
    PutLe16(out, pu.maxMultiplier);
    out.push_back(pu.controlSize);
    PutControls(out, pu.bmControls, pu.controlSize);
    out.push_back(0);  // iProcessing
    if (standards) {
        out.push_back(0);  // bmVideoStandards
    }
    return out;
}

Bytes ExtensionUnitDescriptor(const ExtensionUnit& xu) {
    // The 24 counts the 4 leading bytes, the GUID and the 4 single-byte fields after it, so it
    // fits a 16-byte GUID. The 1 is iExtension.
    Bytes out = {static_cast<uint8_t>(24 + 1 + xu.controlSize), uvc::kCsInterface, uvc::kVcExtensionUnit,
                 xu.id};
    out.insert(out.end(), xu.guid.begin(), xu.guid.end());
    // bNumControls comes from the controls list, not from the set bits of bmControls, so the
    // profile decides whether the two agree.
    out.push_back(static_cast<uint8_t>(xu.controls.size()));  // bNumControls
    out.push_back(1);                                         // bNrInPins
    out.push_back(xu.sourceId);
    out.push_back(xu.controlSize);
    PutControls(out, xu.bmControls, xu.controlSize);
    out.push_back(0);  // iExtension
    return out;
}

Bytes OutputTerminalDescriptor(const OutputTerminal& ot) {
    Bytes out = {9, uvc::kCsInterface, uvc::kVcOutputTerminal, ot.id};
    PutLe16(out, 0x0101);  // TT_STREAMING
    out.push_back(0);      // bAssocTerminal
    out.push_back(ot.sourceId);
    out.push_back(0);  // iTerminal
    return out;
}

Bytes VideoControlInterface(const Profile& profile) {
    // The units are collected first so that the header built below can count them.
    Bytes units;
    Append(units, CameraTerminalDescriptor(profile.cameraTerminal));
    Append(units, ProcessingUnitDescriptor(profile.processingUnit, profile.bcdUVC));
    if (profile.extensionUnit.present) {
        Append(units, ExtensionUnitDescriptor(profile.extensionUnit));
    }
    Append(units, OutputTerminalDescriptor(profile.outputTerminal));
    AppendExtras(units, profile, DescriptorPlace::kInControlInterface);

    Bytes out =
        Interface(kControlInterface, 0, profile.statusEndpoint ? 1 : 0, kClassVideo, 1, kStringProduct);
    Bytes header = {13, uvc::kCsInterface, uvc::kVcHeader};
    PutLe16(header, profile.bcdUVC);
    // For example, an 18-byte camera terminal, a 12-byte processing unit and a 9-byte output
    // terminal, with no extension unit or extras, give 13 + 39 = 52. The endpoint descriptors
    // appended after the units are not counted.
    PutLe16(header, static_cast<uint32_t>(13 + units.size()));  // wTotalLength: header and units
    PutLe32(header, profile.clockFrequency);
    header.push_back(1);  // bInCollection
    header.push_back(kStreamingInterface);
    Append(out, header);
    Append(out, units);
    // At full speed bInterval counts 1 ms frames directly, so 16 there also means 16 ms.
    if (profile.statusEndpoint) {
        // The status interrupt endpoint: every 16 ms (2^(8-1) microframes at high speed).
        Append(out, Endpoint(profile.statusEndpointAddress, 0x03, profile.statusPacketSize,
                             profile.highSpeed ? 8 : 16));
        // Class-specific interrupt endpoint, whose wMaxTransferSize repeats the endpoint's packet
        // size.
        Bytes cs = {5, uvc::kCsEndpoint, 0x03};  // EP_INTERRUPT
        PutLe16(cs, profile.statusPacketSize);
        Append(out, cs);
    }
    return out;
}

// --- Video streaming -----------------------------------------------------------------------------

uint32_t DefaultInterval(const FrameDescription& frame) {
    // Precedence: an explicit default, then minInterval for continuous or empty lists, then the
    // first listed interval, whatever the list's order.
    if (frame.defaultInterval != 0) {
        return frame.defaultInterval;
    }
    if (frame.continuous || frame.intervals.empty()) {
        return frame.minInterval;
    }
    return frame.intervals.front();
}

uint32_t BitRate(const FrameDescription& frame, uint32_t bitsPerPixel, uint32_t interval) {
    if (interval == 0) {
        return 0;
    }
    // Intervals are in 100 ns units, and the frames per second come from integer division. Take
    // 640x480 at 16 bits per pixel and interval 333333: that is 30 frames per second, giving
    // 147,456,000. Interval 333334 truncates to 29. The 64-bit product is clamped so it cannot
    // wrap the 32-bit field.
    const uint64_t rate = uint64_t{frame.width} * frame.height * bitsPerPixel * (10000000u / interval);
    return static_cast<uint32_t>(std::min<uint64_t>(rate, 0xFFFFFFFFu));
}

// The leading byte is bFrameIntervalType. A continuous frame writes 0 followed by the minimum,
// maximum and step. A discrete frame writes the count, cut to 8 bits, followed by each interval.
void PutIntervals(Bytes& out, const FrameDescription& frame) {
    if (frame.continuous) {
        out.push_back(0);
        PutLe32(out, frame.minInterval);
        PutLe32(out, frame.maxInterval);
        PutLe32(out, frame.intervalStep);
        return;
    }
    out.push_back(static_cast<uint8_t>(frame.intervals.size()));
    for (uint32_t interval : frame.intervals) {
        PutLe32(out, interval);
    }
}

// Discrete lists may be in any order; the bounds are their smallest and largest entries.
std::pair<uint32_t, uint32_t> IntervalBounds(const FrameDescription& frame) {
    if (frame.continuous || frame.intervals.empty()) {
        return {frame.minInterval, frame.maxInterval};
    }
    const auto [lo, hi] = std::minmax_element(frame.intervals.begin(), frame.intervals.end());
    return {*lo, *hi};
}

Bytes FrameDescriptor(const FormatDescription& format, const FrameDescription& frame, uint8_t index) {
    const bool frameBased = format.kind == FormatKind::kFrameBased;
    const uint8_t subtype = format.kind == FormatKind::kUncompressed ? uvc::kVsFrameUncompressed
                            : format.kind == FormatKind::kMjpeg      ? uvc::kVsFrameMjpeg
                                                                     : uvc::kVsFrameFrameBased;
    // The smallest interval is the fastest rate, so dwMinBitRate uses the slowest interval and
    // dwMaxBitRate the fastest.
    const auto [fastest, slowest] = IntervalBounds(frame);
    // bLength starts as 0 and is set from the final size at the end of the function.
    Bytes out = {0, uvc::kCsInterface, subtype, index, 0};  // bmCapabilities 0
    PutLe16(out, frame.width);
    PutLe16(out, frame.height);
    PutLe32(out, BitRate(frame, format.bitsPerPixel, slowest));
    PutLe32(out, BitRate(frame, format.bitsPerPixel, fastest));
    // The frame-based layout writes bFrameIntervalType before dwBytesPerLine. PutIntervals emits
    // the same count byte at the front of its output, so that byte is skipped when the rest is
    // copied.
    if (frameBased) {
        PutLe32(out, DefaultInterval(frame));
        out.push_back(frame.continuous ? 0 : static_cast<uint8_t>(frame.intervals.size()));
        PutLe32(out, 0);  // dwBytesPerLine: 0 for a stream without lines
        Bytes intervals;
        PutIntervals(intervals, frame);
        out.insert(out.end(), intervals.begin() + 1, intervals.end());
    } else {
        // Sized at 2 bytes per pixel whatever format.bitsPerPixel says: 640x480 gives 614400.
        PutLe32(out, uint32_t{frame.width} * frame.height * 2);  // dwMaxVideoFrameBufferSize
        PutLe32(out, DefaultInterval(frame));
        PutIntervals(out, frame);
    }
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

Bytes FormatHeader(const FormatDescription& format, uint8_t index) {
    // bNumFrameDescriptors is the frame count cut to 8 bits. Frames are numbered from 1 in
    // FormatBlock, and defaultFrameIndex refers to that numbering.
    const uint8_t frames = static_cast<uint8_t>(format.frames.size());
    if (format.kind == FormatKind::kMjpeg) {
        // bmFlags 1: fixed-size samples; aspect ratio, interlace and copy protection 0.
        return {
            11, uvc::kCsInterface, uvc::kVsFormatMjpeg, index, frames, 1, format.defaultFrameIndex, 0, 0, 0,
            0};
    }
    const bool frameBased = format.kind == FormatKind::kFrameBased;
    // 27 bytes with a 16-byte GUID. The frame-based form adds bVariableSize at the end, making 28.
    Bytes out = {static_cast<uint8_t>(frameBased ? 28 : 27), uvc::kCsInterface,
                 frameBased ? uvc::kVsFormatFrameBased : uvc::kVsFormatUncompressed, index, frames};
    out.insert(out.end(), format.guid.begin(), format.guid.end());
    out.push_back(format.bitsPerPixel);
    out.push_back(format.defaultFrameIndex);
    out.insert(out.end(), {0, 0, 0, 0});  // aspect ratio X/Y, interlace flags, copy protect
    if (frameBased) {
        out.push_back(1);  // bVariableSize
    }
    return out;
}

Bytes StillImageDescriptor(const FormatDescription& format) {
    Bytes out = {0, uvc::kCsInterface, uvc::kVsStillImageFrame, 0,  // bEndpointAddress 0: method 2
                 static_cast<uint8_t>(format.stillFrames.size())};
    // Each size adds 4 bytes to the 5 leading bytes and the trailing compression-pattern count, so
    // two sizes give 14.
    for (const FrameSize& size : format.stillFrames) {
        PutLe16(out, size.width);
        PutLe16(out, size.height);
    }
    out.push_back(0);  // bNumCompressionPattern
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

// The order is the format header, then frames numbered from 1 in list order, then the still-image
// descriptor only when still sizes exist, then the color-matching descriptor.
Bytes FormatBlock(const FormatDescription& format, uint8_t index) {
    Bytes out = FormatHeader(format, index);
    for (size_t i = 0; i < format.frames.size(); ++i) {
        Append(out, FrameDescriptor(format, format.frames[i], static_cast<uint8_t>(i + 1)));
    }
    if (!format.stillFrames.empty()) {
        Append(out, StillImageDescriptor(format));
    }
    if (format.colorMatching) {
        // BT.709 primaries and transfer, SMPTE 170M (BT.601) matrix: what UVC names the defaults.
        Append(out, {6, uvc::kCsInterface, uvc::kVsColorFormat, 1, 1, 4});
    }
    return out;
}

Bytes VideoStreamingInterface(const Profile& profile) {
    Bytes formats;
    for (size_t i = 0; i < profile.formats.size(); ++i) {
        Append(formats, FormatBlock(profile.formats[i], static_cast<uint8_t>(i + 1)));
    }
    AppendExtras(formats, profile, DescriptorPlace::kInStreamingInterface);

    const uint8_t count = static_cast<uint8_t>(profile.formats.size());
    const uint8_t controlSize = 1;
    // The header is 13 bytes plus one bmaControls byte per format, so two formats give 15.
    Bytes header = {static_cast<uint8_t>(13 + count * controlSize), uvc::kCsInterface, uvc::kVsInputHeader,
                    count};
    // The total counts the header, all format blocks and the streaming extras. It does not count
    // the interface and endpoint descriptors around them.
    PutLe16(header, static_cast<uint32_t>(header[0] + formats.size()));
    // Names the endpoint that carries video: the bulk endpoint in a bulk profile, otherwise the
    // isochronous one.
    header.push_back(profile.bulkStreaming ? profile.bulkEndpointAddress : profile.isoEndpointAddress);
    header.push_back(0);                          // bmInfo: no dynamic format change
    header.push_back(profile.outputTerminal.id);  // bTerminalLink
    header.push_back(profile.stillCaptureMethod);
    header.push_back(profile.stillCaptureMethod >= 2 ? 1 : 0);  // bTriggerSupport
    header.push_back(0);                                        // bTriggerUsage: initiate still capture
    header.push_back(controlSize);
    for (uint8_t i = 0; i < count; ++i) {
        header.push_back(0);  // bmaControls: no per-format stream controls
    }

    // Alternate setting 0 carries the bulk endpoint only in a bulk profile. Each altPacketSizes
    // entry then adds alternate setting i+1 with one isochronous endpoint of that size, whichever
    // streaming mode is chosen.
    Bytes out = Interface(kStreamingInterface, 0, profile.bulkStreaming ? 1 : 0, kClassVideo, 2, 0);
    Append(out, header);
    Append(out, formats);
    if (profile.bulkStreaming) {
        Append(out, Endpoint(profile.bulkEndpointAddress, 0x02, profile.bulkPacketSize, 0));
    }
    for (size_t i = 0; i < profile.altPacketSizes.size(); ++i) {
        Append(out, Interface(kStreamingInterface, static_cast<uint8_t>(i + 1), 1, kClassVideo, 2, 0));
        // Isochronous, asynchronous; one packet per (micro)frame.
        Append(out, Endpoint(profile.isoEndpointAddress, 0x05, profile.altPacketSizes[i], 1));
    }
    return out;
}

// --- Audio (a microphone beside the camera, USB Audio 1.0) ---------------------------------------

Bytes AudioFunction(const Profile& profile) {
    // The audio function's descriptors are fixed bytes. The only profile-dependent byte is the
    // data endpoint's bInterval: 4 at high speed, 1 otherwise.
    Bytes out = Association(kAudioControlInterface, 2, kClassAudio, 2, 0);
    Append(out, Interface(kAudioControlInterface, 0, 0, kClassAudio, 1, 0));
    const Bytes terminal = {12, uvc::kCsInterface, 0x02, 1, 0x01, 0x02, 0, 1, 0, 0, 0, 0};  // microphone
    const Bytes feature = {9, uvc::kCsInterface, 0x06, 2, 1, 1, 0x03, 0x00, 0};             // mute, volume
    const Bytes output = {9, uvc::kCsInterface, 0x03, 3, 0x01, 0x01, 0, 2, 0};              // USB streaming
    Bytes header = {9, uvc::kCsInterface, 0x01};
    PutLe16(header, 0x0100);
    // Like the video control header, this total counts the header and the three unit descriptors,
    // but not the interfaces that follow.
    PutLe16(header, static_cast<uint32_t>(9 + terminal.size() + feature.size() + output.size()));
    header.push_back(1);
    header.push_back(kAudioStreamingInterface);
    Append(out, header);
    Append(out, terminal);
    Append(out, feature);
    Append(out, output);
    Append(out, Interface(kAudioStreamingInterface, 0, 0, kClassAudio, 2, 0));
    Append(out, Interface(kAudioStreamingInterface, 1, 1, kClassAudio, 2, 0));
    Append(out, {7, uvc::kCsInterface, 0x01, 3, 1, 0x01, 0x00});                   // PCM from terminal 3
    Append(out, {11, uvc::kCsInterface, 0x02, 1, 1, 2, 16, 1, 0x80, 0x3E, 0x00});  // 16 kHz mono
    Append(out,
           {9, kTypeEndpoint, 0x84, 0x05, 0x20, 0x00, static_cast<uint8_t>(profile.highSpeed ? 4 : 1), 0, 0});
    Append(out, {7, uvc::kCsEndpoint, 0x01, 0x01, 0, 0, 0});
    return out;
}

}  // namespace

std::vector<uint8_t> BuildDeviceDescriptor(const Profile& profile) {
    Bytes out = {18, kTypeDevice};
    PutLe16(out, profile.bcdUSB);
    // Miscellaneous class with interface association: the function is described by its IAD.
    const bool iad = profile.interfaceAssociation;
    out.push_back(iad ? 0xEF : 0x00);
    out.push_back(iad ? 0x02 : 0x00);
    out.push_back(iad ? 0x01 : 0x00);
    out.push_back(profile.bMaxPacketSize0);
    PutLe16(out, profile.idVendor);
    PutLe16(out, profile.idProduct);
    PutLe16(out, profile.bcdDevice);
    // A string index is 0 whenever its text is empty; BuildStringDescriptor likewise returns
    // nothing for empty text.
    out.push_back(profile.manufacturer.empty() ? 0 : kStringManufacturer);
    out.push_back(profile.product.empty() ? 0 : kStringProduct);
    out.push_back(profile.serialNumber.empty() ? 0 : kStringSerial);
    out.push_back(1);  // bNumConfigurations
    return out;
}

std::vector<uint8_t> BuildConfigurationDescriptor(const Profile& profile) {
    Bytes body;
    // Extras placed after the configuration come before the interface association descriptor and
    // every interface.
    AppendExtras(body, profile, DescriptorPlace::kAfterConfiguration);
    if (profile.interfaceAssociation) {
        Append(body, Association(kControlInterface, 2, kClassVideo, 0x03, kStringProduct));
    }
    Append(body, VideoControlInterface(profile));
    AppendExtras(body, profile, DescriptorPlace::kAfterControlInterface);
    Append(body, VideoStreamingInterface(profile));
    if (profile.audioInterfaces) {
        Append(body, AudioFunction(profile));
    }
    AppendExtras(body, profile, DescriptorPlace::kEnd);

    Bytes out = {9, kTypeConfiguration};
    PutLe16(out, static_cast<uint32_t>(9 + body.size()));
    // Two interfaces for video alone, four with audio, matching the entries in
    // AlternateSettingCounts.
    out.push_back(profile.audioInterfaces ? 4 : 2);  // bNumInterfaces
    out.push_back(kConfigurationValue);
    out.push_back(0);     // iConfiguration
    out.push_back(0x80);  // bus powered
    out.push_back(profile.bMaxPower);
    Append(out, body);
    return out;
}

std::vector<uint8_t> BuildStringDescriptor(const Profile& profile, uint8_t index) {
    if (index == 0) {
        return {4, kTypeString, 0x09, 0x04};  // English (United States)
    }
    const std::string* text = index == kStringManufacturer ? &profile.manufacturer
                              : index == kStringProduct    ? &profile.product
                              : index == kStringSerial     ? &profile.serialNumber
                                                           : nullptr;
    // Unknown indexes and empty strings both give an empty vector.
    if (text == nullptr || text->empty()) {
        return {};
    }
    // Capped at 126 characters so that bLength, 2 + 2 × 126 = 254, still fits in one byte.
    const size_t chars = std::min<size_t>(text->size(), 126);
    Bytes out = {static_cast<uint8_t>(2 + 2 * chars), kTypeString};
    for (size_t i = 0; i < chars; ++i) {
        // Each byte becomes one 16-bit unit holding its value, so only single-byte characters come
        // out as themselves.
        PutLe16(out, static_cast<uint8_t>((*text)[i]));
    }
    return out;
}

std::vector<uint8_t> AlternateSettingCounts(const Profile& profile) {
    // The entries are, in order: video control, video streaming (setting 0 plus one per
    // altPacketSizes entry), then audio control and audio streaming when audio is present. This
    // matches the alternates the descriptors above declare.
    std::vector<uint8_t> counts = {1, static_cast<uint8_t>(1 + profile.altPacketSizes.size())};
    if (profile.audioInterfaces) {
        counts.push_back(1);
        counts.push_back(2);
    }
    return counts;
}

}  // namespace virtualcam
