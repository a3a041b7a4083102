// Builds USB descriptor sets for the bus and parser tests: a configuration whose wTotalLength follows
// what was appended, with helpers for the descriptors a video function uses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace usbtest {

class DescriptorBuilder {
public:
    DescriptorBuilder& Config(uint8_t numInterfaces, uint8_t value = 1) {
        Raw({9, 2, 0, 0, numInterfaces, value, 0, 0x80, 250});
        return *this;
    }
    DescriptorBuilder& Association(uint8_t first, uint8_t count) {
        return Raw({8, 0x0B, first, count, 0x0E, 3, 0, 0});
    }
    DescriptorBuilder& Interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t cls = 0x0E,
                                 uint8_t subClass = 2, uint8_t protocol = 0) {
        return Raw({9, 4, number, alt, endpoints, cls, subClass, protocol, 0});
    }
    DescriptorBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                uint8_t interval = 1) {
        return Raw({7, 5, address, attributes, uint8_t(maxPacket & 0xFF), uint8_t(maxPacket >> 8), interval});
    }
    // A class-specific descriptor of `length` bytes (CS_INTERFACE, subtype 1).
    DescriptorBuilder& ClassSpecific(uint8_t length) {
        std::vector<uint8_t> d(length, 0);
        d[0] = length;
        d[1] = 0x24;
        if (length > 2) {
            d[2] = 1;
        }
        bytes_.insert(bytes_.end(), d.begin(), d.end());
        return *this;
    }
    DescriptorBuilder& Raw(std::initializer_list<uint8_t> d) {
        bytes_.insert(bytes_.end(), d);
        return *this;
    }
    // The set with wTotalLength = its size (or `totalLength` when a test wants a lying header).
    std::vector<uint8_t> Build(int totalLength = -1) const {
        std::vector<uint8_t> out = bytes_;
        const uint16_t total = static_cast<uint16_t>(totalLength < 0 ? out.size() : totalLength);
        if (out.size() >= 4) {
            out[2] = uint8_t(total & 0xFF);
            out[3] = uint8_t(total >> 8);
        }
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
};

// A high-speed video function: control interface 0 with an interrupt IN endpoint, streaming interface 1
// with an empty alternate setting 0 and isochronous alternate settings 1 (2 x 800 bytes) and
// 2 (3 x 1024 bytes), each preceded by class-specific descriptors as a real camera sends them.
inline std::vector<uint8_t> VideoFunction() {
    return DescriptorBuilder()
        .Config(2)
        .Association(0, 2)
        .Interface(0, 0, 1, 0x0E, 1)
        .ClassSpecific(13)
        .Endpoint(0x83, 0x03, 16, 6)
        .Raw({5, 0x25, 3, 16, 0})  // class-specific endpoint descriptor
        .Interface(1, 0, 0, 0x0E, 2)
        .ClassSpecific(14)
        .ClassSpecific(27)
        .Interface(1, 1, 1, 0x0E, 2)
        .Endpoint(0x81, 0x05, 0x0B20)
        .Interface(1, 2, 1, 0x0E, 2)
        .Endpoint(0x81, 0x05, 0x1400)
        .Build();
}

}  // namespace usbtest
