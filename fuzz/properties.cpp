// Feeds device property requests to the driver's property handler as any application could send them,
// without the stream class's size checks in front: the set, property id, flags, the request and value
// buffer lengths and the value bytes all come from the input. Each buffer is exactly as long as stated,
// so a read or write past it is a heap overflow. The camera is gone (no bus), so every control request
// fails at once and the failure paths run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ksmedia.h>

#include "driver/classlayer/device_extension.h"
#include "driver/controls/custom_prop_record.h"
#include "driver/controls/device_properties.h"
#include "driver/front/camera_context.h"
#include "platform/nt/standin.h"

namespace {

constexpr ULONG kFuzzTag = ntsim::MakeTag("FzPr");

const GUID* const kSets[] = {
    &PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_CAMERACONTROL,    &PROPSETID_CUSTOM_PROP,
    &PROPSETID_VIDCAP_VIDEOCONTROL, &PROPSETID_VIDCAP_VIDEOCOMPRESSION,
};

// One YUY2 640x480 format with two intervals, offered as the only range of the capture stream.
ULONG gIntervals[] = {333333, 666666};
FrameRecord gFrame = {
    .Width = 640, .Height = 480, .IntervalCount = 2, .FrameIndex = 1, .Intervals = gIntervals};
FormatRecord gFormat = {
    .FourCC = 0x32595559, .FrameCount = 1, .Frames = &gFrame, .StillCount = 0, .StillFrames = nullptr};
KS_DATARANGE_VIDEO gRange;
PKSDATAFORMAT gRanges[1] = {&gRange.DataRange};
HW_STREAM_INFORMATION gStreams[2];

CameraContext* Camera() {
    static CameraContext* context = [] {
        void* block = ExAllocatePoolWithTag(NonPagedPool, kDeviceExtensionSize, kFuzzTag);
        if (block == nullptr) {
            std::abort();
        }
        std::memset(block, 0, kDeviceExtensionSize);
        CameraContext* camera = CameraContextOf(static_cast<DeviceExtension*>(block));
        camera->DeviceRemoved = 1;
        gRange.VideoInfoHeader.bmiHeader.biCompression = 0x32595559;
        gRange.VideoInfoHeader.bmiHeader.biWidth = 640;
        gRange.VideoInfoHeader.bmiHeader.biHeight = 480;
        gStreams[0].NumberOfFormatArrayEntries = 1;
        gStreams[0].StreamFormatsArray = gRanges;
        camera->StreamTable = gStreams;
        camera->StreamTableCount = 2;
        camera->Descriptors.Formats = {.Count = 1, .Reserved = 0, .Records = &gFormat};
        return camera;
    }();
    return context;
}

struct Reader {
    const uint8_t* data;
    size_t size;
    uint32_t Take(size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) {
            value |= uint32_t(*data) << (8 * i);
        }
        return value;
    }
};

// The capabilities and ranges the handler consults, from one input byte and word.
void ShapeCamera(CameraContext* camera, uint8_t flags, uint16_t range) {
    DescriptorTables& t = camera->Descriptors;
    t.GainRangePresent = flags & 1;
    t.ExposureRangePresent = (flags >> 1) & 1;
    t.ExposureAutoCapable = (flags >> 2) & 1;
    t.FocusRangePresent = (flags >> 3) & 1;
    t.LowLightPresent = (flags >> 4) & 1;
    t.SaturationPresent = (flags >> 5) & 1;
    t.ProcessingUnitControls = (flags & 0x40) ? 0xFFFF : 0;
    t.AutoWhiteBalanceCapable = flags >> 7;
    const SHORT bound = static_cast<SHORT>(range);
    for (ControlRange* r : {&t.Brightness, &t.Gain, &t.WhiteBalance, &t.Focus, &t.PowerLineFrequency}) {
        *r = {static_cast<SHORT>(bound | 1), static_cast<SHORT>(-bound), 0, 1, 3};
    }
    for (WhiteBalanceGainSetting& gain : t.WhiteBalanceGains) {
        gain = {.Minimum = 0,
                .Maximum = 255,
                .Default = 128,
                .Step = 8,
                .Current = 128,
                .Variable = 0xA34E,
                .Reserved = 0};
    }
    camera->Controls.FallbackBanding = (flags & 0x80) ? -1 : 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) {
        return 0;
    }
    CameraContext* camera = Camera();
    const size_t baseline = ntsim::OutstandingCount();
    Reader in{data, size};
    const uint8_t setIndex = static_cast<uint8_t>(in.Take(1));
    const ULONG id = in.Take(1);
    const bool set = (in.Take(1) & 1) != 0;
    const ULONG flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    ShapeCamera(camera, static_cast<uint8_t>(in.Take(1)), static_cast<uint16_t>(in.Take(2)));
    // Lengths up to a little beyond the largest item, so both sides of every check are reached.
    const ULONG requestBytes = in.Take(2) % (kCustomPropRecordSize + 64);
    const ULONG dataBytes = in.Take(2) % (kCustomPropRecordSize + 64);

    std::unique_ptr<uint8_t[]> request(new uint8_t[requestBytes > 0 ? requestBytes : 1]);
    std::unique_ptr<uint8_t[]> value(new uint8_t[dataBytes > 0 ? dataBytes : 1]);
    for (ULONG i = 0; i < requestBytes; ++i) {
        request[i] = i < in.size ? in.data[i] : 0;
    }
    for (ULONG i = 0; i < dataBytes; ++i) {
        value[i] = i < in.size ? in.data[i] : 0;
    }
    KSPROPERTY header = {};
    header.Set = setIndex < 5 ? *kSets[setIndex] : GUID{setIndex, 0, 0, {}};
    header.Id = id;
    header.Flags = flags;
    std::memcpy(request.get(), &header, requestBytes < sizeof(header) ? requestBytes : sizeof(header));
    if (dataBytes >= sizeof(header)) {
        std::memcpy(value.get(), &header, sizeof(header));  // the custom record carries its own header
    }

    STREAM_PROPERTY_DESCRIPTOR descriptor = {};
    descriptor.Property = reinterpret_cast<PKSPROPERTY>(request.get());
    descriptor.PropertyInputSize = requestBytes;
    descriptor.PropertyInfo = dataBytes > 0 ? value.get() : nullptr;
    descriptor.PropertyOutputSize = dataBytes;
    HW_STREAM_REQUEST_BLOCK srb = {};
    srb.Command = set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY;
    srb.CommandData.PropertyInfo = &descriptor;
    const NTSTATUS status = HandleDeviceProperty(camera, &srb, set ? TRUE : FALSE);
    if (srb.Status != status || (NT_SUCCESS(status) && srb.ActualBytesTransferred > dataBytes)) {
        std::abort();
    }
    if (ntsim::OutstandingCount() != baseline) {
        std::abort();
    }
    return 0;
}
