#include <ntddk.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/nt/standin_gtest.h"
#include "platform/usb/descriptor_builder.h"

namespace {

using usbtest::DescriptorBuilder;

// Copies a descriptor set into a heap block of exactly its size, so a read one byte past it trips the
// address sanitizer.
struct ExactBuffer {
    explicit ExactBuffer(const std::vector<uint8_t>& bytes)
        : size(bytes.size()), data(new uint8_t[bytes.size()]) {
        memcpy(data.get(), bytes.data(), size);
    }
    PUSB_CONFIGURATION_DESCRIPTOR config() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(data.get());
    }
    uint8_t* at(size_t offset) { return data.get() + offset; }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

size_t OffsetOf(ExactBuffer& buffer, const void* p) {
    return p == nullptr ? SIZE_MAX : static_cast<const uint8_t*>(p) - buffer.at(0);
}

// Interface descriptor offsets in VideoFunction(): 17 (0/0), 51 (1/0), 101 (1/1), 117 (1/2).
TEST(ParseConfigurationDescriptorEx, FindsTheFirstMatchFromTheStartPosition) {
    ExactBuffer buffer(usbtest::VideoFunction());
    struct Case {
        size_t start;
        LONG number, alt, cls, subClass, protocol;
        size_t want;
    };
    const Case cases[] = {
        {0, -1, -1, -1, -1, -1, 17},        // any interface: the control interface
        {26, -1, -1, -1, -1, -1, 51},       // the search continues behind the last hit
        {0, 1, 2, -1, -1, -1, 117},         // by number and alternate setting
        {0, -1, -1, 0x0E, 2, -1, 51},       // by class and subclass
        {17, 0, 0, -1, -1, -1, 17},         // the start position itself is examined
        {60, 1, 0, -1, -1, -1, SIZE_MAX},   // nothing behind it matches
        {0, -1, -1, 0x0E, 2, 1, SIZE_MAX},  // protocol mismatch
    };
    for (const Case& c : cases) {
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            buffer.config(), buffer.at(c.start), c.number, c.alt, c.cls, c.subClass, c.protocol);
        EXPECT_EQ(OffsetOf(buffer, found), c.want) << "start " << c.start << " number " << c.number;
    }
}

TEST(ParseDescriptors, FindsTheNextDescriptorOfAType) {
    ExactBuffer buffer(usbtest::VideoFunction());
    const ULONG total = static_cast<ULONG>(buffer.size);
    EXPECT_EQ(OffsetOf(buffer, USBD_ParseDescriptors(buffer.at(0), total, buffer.at(0), 0x0B)), 9u);
    EXPECT_EQ(OffsetOf(buffer, USBD_ParseDescriptors(buffer.at(0), total, buffer.at(101), 5)), 110u);
    EXPECT_EQ(USBD_ParseDescriptors(buffer.at(0), total, buffer.at(118), 5), nullptr)
        << "a start inside a descriptor walks on from there and must not crash";
    EXPECT_EQ(USBD_ParseDescriptors(buffer.at(0), total, buffer.at(0) + total, 5), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(buffer.at(0), total, nullptr, 5), nullptr);
}

// Device-supplied sets that lie: every search ends inside the buffer and never returns a descriptor
// that does not fit.
TEST(ParseConfigurationDescriptorEx, HostileDescriptorSetsEndTheSearchSafely) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"zero bLength before the interface",
         DescriptorBuilder().Config(1).Raw({0, 0x24, 1, 2}).Interface(0, 0, 0).Build()},
        {"bLength of one", DescriptorBuilder().Config(1).Raw({1, 0x24}).Interface(0, 0, 0).Build()},
        {"interface running past wTotalLength",
         DescriptorBuilder().Config(1).Interface(0, 0, 0).Build(9 + 5)},
        {"interface too short to hold its fields",
         DescriptorBuilder().Config(1).Raw({5, 4, 0, 0, 0}).Build()},
        {"class descriptor claiming 255 bytes",
         DescriptorBuilder().Config(1).Raw({255, 0x24, 1}).Interface(0, 0, 0).Build()},
        {"wTotalLength shorter than the header", DescriptorBuilder().Config(1).Interface(0, 0, 0).Build(3)},
    };
    for (const Case& c : cases) {
        ExactBuffer buffer(c.bytes);
        EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(buffer.config(), buffer.at(0), -1, -1, -1, -1, -1),
                  nullptr)
            << c.name;
    }
}

// A set cut short by the device: the parser trusts wTotalLength only as far as the caller vouches for
// it, which the class layer does by reading exactly wTotalLength bytes.
TEST(ParseDescriptors, TruncatedSetStopsAtTheGivenLength) {
    std::vector<uint8_t> bytes = usbtest::VideoFunction();
    bytes.resize(130);  // the last endpoint descriptor is cut in half
    ExactBuffer buffer(bytes);
    const ULONG total = static_cast<ULONG>(buffer.size);
    EXPECT_EQ(OffsetOf(buffer, USBD_ParseDescriptors(buffer.at(0), total, buffer.at(117), 5)), SIZE_MAX);
}

// The request comes from the stand-in's pool, so leaks and allocation failures are visible.
class CreateConfigurationRequestEx : public ntsim::StandinTest {
protected:
    void TearDown() override {
        EXPECT_TRUE(ntsim::CheckNoLeaks());
        StandinTest::TearDown();
    }
};

TEST_F(CreateConfigurationRequestEx, LaysOutOneRecordPerListEntry) {
    ExactBuffer buffer(usbtest::VideoFunction());
    USBD_INTERFACE_LIST_ENTRY list[3] = {};
    list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(buffer.at(17));
    list[1].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(buffer.at(51));
    PURB urb = USBD_CreateConfigurationRequestEx(buffer.config(), list);
    ASSERT_NE(urb, nullptr);
    // 40 bytes of request head, then 48 for the one-pipe interface and 24 for the empty one.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 48 + 24);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, buffer.config());
    ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, 48);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 1u);
    EXPECT_EQ(list[0].Interface->Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    ASSERT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              reinterpret_cast<uint8_t*>(list[0].Interface) + 48);
    EXPECT_EQ(list[1].Interface->Length, 24);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 0);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    ExFreePool(urb);
}

TEST_F(CreateConfigurationRequestEx, RefusesEntriesOutsideTheConfiguration) {
    ExactBuffer buffer(usbtest::VideoFunction());
    uint8_t elsewhere[9] = {9, 4, 0, 0, 1, 0x0E, 1, 0, 0};
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(elsewhere);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(buffer.config(), list), nullptr);
    // The last 8 bytes cannot hold a whole interface descriptor.
    list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(buffer.at(buffer.size - 8));
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(buffer.config(), list), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(nullptr, list), nullptr);
}

TEST_F(CreateConfigurationRequestEx, NoPoolGivesNoRequest) {
    ExactBuffer buffer(usbtest::VideoFunction());
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(buffer.at(17));
    ntsim::FailNthAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(buffer.config(), list), nullptr);
    EXPECT_EQ(list[0].Interface, nullptr);
    EXPECT_EQ(ntsim::FailedAllocationCount(), 1u);
}

}  // namespace
