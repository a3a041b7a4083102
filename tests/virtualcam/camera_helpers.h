// Shared by the virtual camera's tests: class requests as the driver sends them, a bounded descriptor
// walker of our own (so the builder is checked against an independent reading), and a streaming loop
// that plays the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "virtualcam/camera.h"
#include "virtualcam/uvc.h"

namespace vctest {

using virtualcam::VirtualCamera;

inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return Le16(b, at) | (uint32_t{Le16(b, at + 2)} << 16);
}

// A GET to interface `iface` (entity in the high byte); nullopt when the camera stalls.
inline std::optional<std::vector<uint8_t>> Get(VirtualCamera& camera, uint8_t bRequest, uint8_t entity,
                                               uint8_t selector, uint16_t length, uint8_t iface = 0) {
    std::vector<uint8_t> data;
    const usbsim::SetupPacket setup{0xA1, bRequest, static_cast<uint16_t>(selector << 8),
                                    static_cast<uint16_t>((entity << 8) | iface), length};
    if (camera.Control(setup, data) != usbsim::ControlResult::kAck) {
        return std::nullopt;
    }
    return data;
}

inline bool Set(VirtualCamera& camera, uint8_t entity, uint8_t selector, std::vector<uint8_t> data,
                uint8_t iface = 0, std::optional<uint16_t> wLength = std::nullopt) {
    const usbsim::SetupPacket setup{0x21, virtualcam::uvc::kSetCur, static_cast<uint16_t>(selector << 8),
                                    static_cast<uint16_t>((entity << 8) | iface),
                                    wLength.value_or(static_cast<uint16_t>(data.size()))};
    return camera.Control(setup, data) == usbsim::ControlResult::kAck;
}

// The error code the camera reports for the last class request (read through the video-control
// interface, as a host does).
inline uint8_t LastError(VirtualCamera& camera) {
    const auto code = Get(camera, virtualcam::uvc::kGetCur, 0, virtualcam::uvc::kVcRequestErrorCode, 1);
    return code ? (*code)[0] : 0xEE;
}

// XU 8-bit register read through the register protocol.
inline std::optional<uint8_t> ReadRegister8(VirtualCamera& camera, uint16_t address, uint8_t unit = 3) {
    if (!Set(camera, unit, virtualcam::uvc::kXuAddress8,
             {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)})) {
        return std::nullopt;
    }
    const auto value = Get(camera, virtualcam::uvc::kGetCur, unit, virtualcam::uvc::kXuData8, 1);
    return value ? std::optional<uint8_t>((*value)[0]) : std::nullopt;
}

struct Descriptor {
    size_t offset = 0;
    std::vector<uint8_t> bytes;
    uint8_t type() const { return bytes[1]; }
    uint8_t subtype() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

// Splits a configuration descriptor into its descriptors, refusing (empty result) a bLength below 2 or
// one that runs past the end.
inline std::vector<Descriptor> Walk(const std::vector<uint8_t>& config) {
    std::vector<Descriptor> out;
    size_t at = 0;
    while (at < config.size()) {
        if (config.size() - at < 2 || config[at] < 2 || config[at] > config.size() - at) {
            return {};
        }
        out.push_back({at, std::vector<uint8_t>(config.begin() + at, config.begin() + at + config[at])});
        at += config[at];
    }
    return out;
}

// One frame as the host reassembles it from payloads.
struct ReceivedFrame {
    std::vector<uint8_t> bytes;
    uint8_t fid = 0;
    bool still = false;
    bool fidSteady = true;   // every payload of the frame carried the same FID
    bool stiSteady = true;   // every payload carried the same STI
    uint64_t firstSlot = 0;  // bus (micro)frame of the first payload
    uint32_t pts = 0;
    bool ptsSteady = true;
    size_t largestPacket = 0;  // bytes, header included
};

// Plays the bus: asks the camera for one packet per (micro)frame from `startSlot` until `frames` frames
// ended with EOF or `maxSlots` passed. Every packet's header is checked by the caller through the result.
struct StreamResult {
    std::vector<ReceivedFrame> frames;
    size_t badHeaders = 0;  // packets whose header was not the fixed 12-byte form with EOH, PTS, SCR
    uint64_t nextSlot = 0;
};

inline StreamResult Stream(VirtualCamera& camera, size_t frames, uint64_t startSlot = 0,
                           size_t capacity = 3072, uint64_t maxSlots = 200000) {
    StreamResult result;
    std::vector<uint8_t> packet(capacity);
    ReceivedFrame current;
    bool inFrame = false;
    uint64_t slot = startSlot;
    for (; slot < startSlot + maxSlots && result.frames.size() < frames; ++slot) {
        const size_t n =
            camera.IsochronousIn(camera.profile().isoEndpointAddress, slot, packet.data(), capacity);
        if (n == 0) {
            continue;
        }
        const uint8_t info = packet[1];
        if (n < 12 || packet[0] != 12 || (info & 0xDC) != 0x8C) {
            ++result.badHeaders;
            continue;
        }
        if (n == 12) {
            continue;  // header only
        }
        const bool sti = (info & 0x20) != 0;
        const uint32_t pts = Le32(std::vector<uint8_t>(packet.begin() + 2, packet.begin() + 6), 0);
        if (!inFrame) {
            current = ReceivedFrame{};
            current.fid = info & 1;
            current.still = sti;
            current.firstSlot = slot;
            current.pts = pts;
            inFrame = true;
        }
        current.fidSteady &= (info & 1) == current.fid;
        current.stiSteady &= sti == current.still;
        current.ptsSteady &= pts == current.pts;
        current.largestPacket = std::max(current.largestPacket, n);
        current.bytes.insert(current.bytes.end(), packet.begin() + 12, packet.begin() + n);
        if (info & 0x02) {
            result.frames.push_back(std::move(current));
            inFrame = false;
        }
    }
    result.nextSlot = slot;
    return result;
}

// Commits format/frame/interval through probe and commit as a host does, then selects `alt`.
inline bool StartStreaming(VirtualCamera& camera, uint8_t format, uint8_t frame, uint32_t interval,
                           uint8_t alt) {
    virtualcam::VideoProbe probe;
    probe.bFormatIndex = format;
    probe.bFrameIndex = frame;
    probe.dwFrameInterval = interval;
    const size_t length = virtualcam::VideoProbeLength(camera.profile().bcdUVC);
    const auto bytes = virtualcam::EncodeVideoProbe(probe, length);
    return camera.SetConfiguration(1) && Set(camera, 0, virtualcam::uvc::kVsProbe, bytes, 1) &&
           Set(camera, 0, virtualcam::uvc::kVsCommit, bytes, 1) && camera.SetInterface(1, alt);
}

}  // namespace vctest
