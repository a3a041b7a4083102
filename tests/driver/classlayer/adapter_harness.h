// Shared by the front and class-layer tests: a camera callback table the test controls, a USB device
// that answers with whatever bytes a test gives it, descriptor builders, and a fixture that loads the
// driver, plugs a device into a bus and makes a stream class adapter for it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <ksmedia.h>

#include "driver/camera/camera_callbacks.h"
#include "driver/classlayer/adapter.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/front/adapter_dispatch.h"
#include "driver/front/camera_context.h"
#include "driver/front/driver_entry.h"
#include "platform/ks/streamclass.h"
#include "platform/nt/standin_gtest.h"
#include "platform/usb/bus.h"
#include "virtualcam/camera.h"

namespace tova_test {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------------------
// Descriptor builders (little-endian, bLength filled in).

inline Bytes DeviceDescriptorBytes(uint16_t vendor = 0x1209, uint16_t product = 0x0001) {
    return {18,
            1,
            0x00,
            0x02,
            0xEF,
            0x02,
            0x01,
            64,
            uint8_t(vendor),
            uint8_t(vendor >> 8),
            uint8_t(product),
            uint8_t(product >> 8),
            0x00,
            0x01,
            0,
            0,
            0,
            1};
}
inline Bytes Iad(uint8_t first, uint8_t count, uint8_t functionClass) {
    return {8, 0x0B, first, count, functionClass, 3, 0, 0};
}
inline Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t subclass) {
    return {9, 4, number, alternate, endpoints, cls, subclass, 0, 0};
}
inline Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket) {
    return {7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 1};
}
inline Bytes Padding(uint8_t length, uint8_t type = 0x24) {  // a class-specific descriptor
    Bytes b(length, 0);
    b[0] = length;
    b[1] = type;
    return b;
}
// A configuration descriptor over `body`, with wTotalLength = 9 + body size unless `totalLength` says
// otherwise.
inline Bytes Configuration(uint8_t interfaces, const std::vector<Bytes>& body, int totalLength = -1) {
    Bytes out = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250};
    for (const Bytes& b : body) {
        out.insert(out.end(), b.begin(), b.end());
    }
    const uint16_t total = totalLength < 0 ? uint16_t(out.size()) : uint16_t(totalLength);
    out[2] = uint8_t(total);
    out[3] = uint8_t(total >> 8);
    return out;
}
// The smallest video function: an interrupt endpoint on the control interface and a streaming
// interface whose alternate setting 0 is empty and whose setting 1 carries the isochronous pipe.
inline Bytes MinimalVideoConfiguration() {
    return Configuration(
        2, {Iad(0, 2, 0x0E), Interface(0, 0, 1, 0x0E, 1), Endpoint(0x83, 3, 16), Interface(1, 0, 0, 0x0E, 2),
            Interface(1, 1, 1, 0x0E, 2), Endpoint(0x81, 5, 0x0C00)});
}

// ---------------------------------------------------------------------------------------------------------
// A device that answers with the bytes a test set. Every control transfer it sees is recorded.

class ScriptedDevice : public usbsim::DeviceModel {
public:
    Bytes device = DeviceDescriptorBytes();
    Bytes configuration = MinimalVideoConfiguration();
    // Later configuration reads answer with these instead, one per read, when set.
    std::vector<Bytes> laterConfigurations;
    // Answer to class and vendor requests; the default stalls.
    std::function<usbsim::ControlResult(const usbsim::SetupPacket&, Bytes&)> control;

    // Back to the defaults, for the next case of a table.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        device = DeviceDescriptorBytes();
        configuration = MinimalVideoConfiguration();
        laterConfigurations.clear();
        control = nullptr;
        controls_.clear();
        configurationReads_ = 0;
    }

    // Forgets the requests seen so far.
    void ClearLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        controls_.clear();
        configurationReads_ = 0;
    }

    bool HighSpeed() const override { return true; }
    Bytes DeviceDescriptor() override { return device; }
    Bytes ConfigurationDescriptor() override {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t read = configurationReads_++;
        if (read > 0 && read - 1 < laterConfigurations.size()) {
            return laterConfigurations[read - 1];
        }
        return configuration;
    }
    bool SetConfiguration(uint8_t) override { return true; }
    bool SetInterface(uint8_t, uint8_t) override { return true; }
    usbsim::ControlResult Control(const usbsim::SetupPacket& setup, Bytes& data) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            controls_.push_back({setup, data});
        }
        return control ? control(setup, data) : usbsim::ControlResult::kStall;
    }
    size_t IsochronousIn(uint8_t, uint64_t, uint8_t*, size_t) override { return 0; }
    // Bulk or interrupt IN: serves bulkData in order, each read what fits; nothing left keeps it waiting.
    size_t BulkOrInterruptIn(uint8_t, uint8_t* buffer, size_t capacity) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bulkData_.empty()) {
            return SIZE_MAX;
        }
        bulkAsks_.push_back(capacity);
        const size_t n = std::min(capacity, bulkData_.size());
        std::memcpy(buffer, bulkData_.data(), n);
        bulkData_.erase(bulkData_.begin(), bulkData_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    // Bulk OUT: takes every transfer whole and keeps the bytes, in order; with holdWrites it takes
    // nothing, as a device that keeps answering NAK.
    std::atomic<bool> holdWrites{false};
    size_t BulkOut(uint8_t, const uint8_t* data, size_t length) override {
        if (holdWrites) {
            return SIZE_MAX;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        bulkWritten_.insert(bulkWritten_.end(), data, data + length);
        bulkWrites_.push_back(length);
        return length;
    }
    Bytes BulkWritten() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bulkWritten_;
    }
    // The length of each OUT transfer taken so far (0 for a zero-length packet).
    std::vector<size_t> BulkWrites() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bulkWrites_;
    }
    void SetBulkData(Bytes data) {
        std::lock_guard<std::mutex> lock(mutex_);
        bulkData_ = std::move(data);
        bulkAsks_.clear();
    }
    // The buffer sizes of the bulk reads served so far.
    std::vector<size_t> BulkAsks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bulkAsks_;
    }

    struct Seen {
        usbsim::SetupPacket setup;
        Bytes dataOut;
    };
    std::vector<Seen> Controls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return controls_;
    }
    size_t ConfigurationReads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return configurationReads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> controls_;
    size_t configurationReads_ = 0;
    Bytes bulkData_;
    std::vector<size_t> bulkAsks_;
    Bytes bulkWritten_;
    std::vector<size_t> bulkWrites_;
};

// ---------------------------------------------------------------------------------------------------------
// A camera callback table the test steers. Configure builds a stream table with one YUY2 640 x 480
// range per stream (so the front accepts that format) and Uninitialize frees it.

constexpr ULONG kTestTableTag = PoolTag("TtSt");
constexpr LONG kTestWidth = 640;
constexpr LONG kTestHeight = 480;
constexpr ULONG kTestImageSize = 640 * 480 * 2;

inline KS_DATARANGE_VIDEO TestRange() {
    KS_DATARANGE_VIDEO range;
    std::memset(&range, 0, sizeof(range));
    range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_YUY2;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.bFixedSizeSamples = TRUE;
    range.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
    range.ConfigCaps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    range.ConfigCaps.MinFrameInterval = 333333;
    range.ConfigCaps.MaxFrameInterval = 10000000;
    range.VideoInfoHeader.AvgTimePerFrame = 333333;
    KS_BITMAPINFOHEADER& bitmap = range.VideoInfoHeader.bmiHeader;
    bitmap.biSize = sizeof(KS_BITMAPINFOHEADER);
    bitmap.biWidth = kTestWidth;
    bitmap.biHeight = kTestHeight;
    bitmap.biPlanes = 1;
    bitmap.biBitCount = 16;
    bitmap.biCompression = 0x32595559;  // YUY2
    bitmap.biSizeImage = kTestImageSize;
    return range;
}

// The format an application opens the test range with.
inline KS_DATAFORMAT_VIDEOINFOHEADER TestFormat() {
    const KS_DATARANGE_VIDEO range = TestRange();
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memset(&format, 0, sizeof(format));
    format.DataFormat = range.DataRange;
    format.DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    format.DataFormat.SampleSize = kTestImageSize;
    format.VideoInfoHeader = range.VideoInfoHeader;
    return format;
}

struct TestCamera {
    NTSTATUS initializeStatus = STATUS_SUCCESS;
    NTSTATUS configureStatus = STATUS_SUCCESS;
    NTSTATUS allocateStatus = STATUS_SUCCESS;
    NTSTATUS startStatus = STATUS_SUCCESS;
    std::vector<USHORT> pipeConfig = {0x0203};
    ULONG rawFrameLength = kTestImageSize + 1024;
    std::atomic<int> initializeCalls{0}, uninitializeCalls{0}, configureCalls{0}, allocateCalls{0},
        startCalls{0}, stopCalls{0}, freeCalls{0}, saveCalls{0}, restoreCalls{0}, rawFrameCalls{0};
    ULONG configuredPipes = 0;

    static TestCamera& Get() {
        static TestCamera camera;
        return camera;
    }
    void Reset() {
        initializeStatus = configureStatus = allocateStatus = startStatus = STATUS_SUCCESS;
        pipeConfig = {0x0203};
        rawFrameLength = kTestImageSize + 1024;
        for (auto* c : {&initializeCalls, &uninitializeCalls, &configureCalls, &allocateCalls, &startCalls,
                        &stopCalls, &freeCalls, &saveCalls, &restoreCalls, &rawFrameCalls}) {
            *c = 0;
        }
        configuredPipes = 0;
    }

    static NTSTATUS Initialize(PDEVICE_OBJECT, CameraContext* context) {
        ++Get().initializeCalls;
        context->ControlRequestKind = kControlKindVendorDevice;
        return Get().initializeStatus;
    }
    static NTSTATUS Uninitialize(PDEVICE_OBJECT, CameraContext* context) {
        ++Get().uninitializeCalls;
        if (context->StreamTable != nullptr) {
            ExFreePoolWithTag(context->StreamTable, kTestTableTag);
            context->StreamTable = nullptr;
        }
        return STATUS_SUCCESS;
    }
    // One block: two stream records, two format pointers, two ranges.
    static NTSTATUS Configure(PDEVICE_OBJECT, CameraContext* context, PUSBD_INTERFACE_INFORMATION info,
                              PUSB_CONFIGURATION_DESCRIPTOR, ULONG pipes, PUSHORT pipeConfig,
                              PUSB_DEVICE_DESCRIPTOR) {
        TestCamera& camera = Get();
        ++camera.configureCalls;
        camera.configuredPipes = pipes;
        if (!NT_SUCCESS(camera.configureStatus)) {
            return camera.configureStatus;
        }
        if (info == nullptr || info->NumberOfPipes == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        for (ULONG i = 0; i < pipes; ++i) {
            pipeConfig[i] = i < camera.pipeConfig.size() ? camera.pipeConfig[i] : 0;
        }
        const size_t size =
            2 * sizeof(HW_STREAM_INFORMATION) + 2 * sizeof(PKSDATAFORMAT) + 2 * sizeof(KS_DATARANGE_VIDEO);
        auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, size, kTestTableTag));
        if (block == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(block, 0, size);
        auto* records = reinterpret_cast<PHW_STREAM_INFORMATION>(block);
        auto* pointers = reinterpret_cast<PKSDATAFORMAT*>(block + 2 * sizeof(HW_STREAM_INFORMATION));
        auto* ranges = reinterpret_cast<KS_DATARANGE_VIDEO*>(block + 2 * sizeof(HW_STREAM_INFORMATION) +
                                                             2 * sizeof(PKSDATAFORMAT));
        for (int i = 0; i < 2; ++i) {
            ranges[i] = TestRange();
            pointers[i] = &ranges[i].DataRange;
            records[i].NumberOfFormatArrayEntries = 1;
            records[i].StreamFormatsArray = &pointers[i];
        }
        context->StreamTable = records;
        context->StreamTableCount = 2;
        return STATUS_SUCCESS;
    }
    static NTSTATUS AllocateBandwidth(PDEVICE_OBJECT, CameraContext*, PULONG length, PVOID, ULONG) {
        ++Get().allocateCalls;
        *length = Get().rawFrameLength;
        return Get().allocateStatus;
    }
    static NTSTATUS FreeBandwidth(PDEVICE_OBJECT, CameraContext*, ULONG) {
        ++Get().freeCalls;
        return STATUS_SUCCESS;
    }
    static NTSTATUS StartCapture(PDEVICE_OBJECT, CameraContext*, ULONG) {
        ++Get().startCalls;
        return Get().startStatus;
    }
    static NTSTATUS StopCapture(PDEVICE_OBJECT, CameraContext*, ULONG) {
        ++Get().stopCalls;
        return STATUS_SUCCESS;
    }
    static NTSTATUS SaveState(PDEVICE_OBJECT, CameraContext*) {
        ++Get().saveCalls;
        return STATUS_SUCCESS;
    }
    static NTSTATUS RestoreState(PDEVICE_OBJECT, CameraContext*, PVOID, PVOID) {
        ++Get().restoreCalls;
        return STATUS_SUCCESS;
    }
    static NTSTATUS ProcessRawVideoFrame(PDEVICE_OBJECT, CameraContext*, PVOID, PVOID buffer, ULONG, PVOID,
                                         ULONG, ULONG, PULONG, ULONG, ULONG) {
        // The class layer calls it with no buffer only to say a frame will not come.
        EXPECT_EQ(buffer, nullptr);
        ++Get().rawFrameCalls;
        return STATUS_SUCCESS;
    }

    static const CameraCallbackTable* Table() {
        static const CameraCallbackTable table = {
            .Signature = 0,
            .Initialize = Initialize,
            .Uninitialize = Uninitialize,
            .ProcessUsbPacket = nullptr,
            .NewVideoFrame = nullptr,
            .ProcessRawVideoFrame = ProcessRawVideoFrame,
            .StartCapture = StartCapture,
            .StopCapture = StopCapture,
            .Configure = Configure,
            .SaveState = SaveState,
            .RestoreState = RestoreState,
            .AllocateBandwidth = AllocateBandwidth,
            .FreeBandwidth = FreeBandwidth,
        };
        return &table;
    }
};

// ---------------------------------------------------------------------------------------------------------
// The fixture: a fresh kernel stand-in on the virtual clock, the driver loaded, a device on a bus and a
// stream class adapter for it (not yet initialized). Verifier reports, and pool, handles or IRPs left at
// the end, fail the test.

class DriverTest : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        TestCamera::Get().Reset();
        InstalledCameraCallbacks = TestCamera::Table();
        driver_ = ntsim::CreateDriverObject(u"\\Driver\\Tovacam");
        ntsim::RegCreateKey(ntsim::kDriverServiceKey);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, ntsim::kDriverServiceKey);
        ASSERT_EQ(DriverEntry(driver_, &path), STATUS_SUCCESS);
    }
    void TearDown() override {
        TakeDown();
        InstalledCameraCallbacks = &::CameraCallbacks;
        if (driver_ != nullptr) {
            ntsim::DeleteDriverObject(driver_);
        }
        kssim::ForgetRegistrations();
        ntsim::DrainAll();
        EXPECT_TRUE(ntsim::CheckNothingLeft());
        StandinTest::TearDown();
    }
    // Plugs the scripted device (or a virtual camera) in and makes the adapter. Cancelled requests
    // complete late, so an IRP the driver lets go of before its cancel completed is always caught.
    void Plug(kssim::AdapterOptions options = {}) {
        usbsim::BusOptions busOptions;
        busOptions.cancelledCompletionDelay = std::chrono::milliseconds(20);
        bus_ =
            std::make_unique<usbsim::Bus>(virtualCamera_ ? static_cast<usbsim::DeviceModel&>(*virtualCamera_)
                                                         : static_cast<usbsim::DeviceModel&>(device_),
                                          busOptions);
        ASSERT_EQ(kssim::Adapter::Create(driver_, bus_->DeviceObject(), &adapter_, options), STATUS_SUCCESS);
    }
    void UseVirtualCamera(virtualcam::Profile profile = virtualcam::DefaultProfile()) {
        virtualCamera_ = std::make_unique<virtualcam::VirtualCamera>(std::move(profile));
    }
    // Plugs in and initializes; the adapter is uninitialized at tear-down.
    NTSTATUS Initialize() {
        if (!adapter_) {
            Plug();
        }
        const NTSTATUS status = adapter_->Initialize();
        initialized_ = NT_SUCCESS(status);
        return status;
    }
    NTSTATUS Uninitialize() {
        initialized_ = false;
        return adapter_->Uninitialize();
    }
    // Closes streams, uninitializes, removes the adapter and the bus.
    void TakeDown() {
        streams_.clear();
        if (initialized_) {
            EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
        }
        adapter_.reset();
        bus_.reset();
        virtualCamera_.reset();
    }
    NTSTATUS OpenStream(ULONG number, KS_DATAFORMAT_VIDEOINFOHEADER format = TestFormat()) {
        std::unique_ptr<kssim::Stream> stream;
        const NTSTATUS status = adapter_->OpenStream(number, &format.DataFormat, &stream);
        if (stream) {
            streams_.push_back(std::move(stream));
        }
        return status;
    }

    DeviceExtension& Extension() { return *static_cast<DeviceExtension*>(adapter_->DeviceExtension()); }
    CameraContext& Context() { return *CameraContextOf(&Extension()); }

    PDRIVER_OBJECT driver_ = nullptr;
    ScriptedDevice device_;
    std::unique_ptr<virtualcam::VirtualCamera> virtualCamera_;
    std::unique_ptr<usbsim::Bus> bus_;
    std::unique_ptr<kssim::Adapter> adapter_;
    std::vector<std::unique_ptr<kssim::Stream>> streams_;
    bool initialized_ = false;
};

}  // namespace tova_test
