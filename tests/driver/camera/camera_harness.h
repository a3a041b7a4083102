// Shared by the camera callback tests: the driver with its real camera callbacks on a virtual camera,
// the product's registry keys as the installer leaves them, and helpers to find the camera's ranges and
// to open a stream with one of them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <ksmedia.h>

#include "driver/camera/camera_callbacks.h"
#include "driver/camera/capture.h"
#include "driver/camera/chip.h"
#include "driver/controls/uvc_controls.h"
#include "host/camera_host.h"
#include "driver/classlayer/adapter_harness.h"
#include "virtualcam/profile.h"

namespace camera_test {

constexpr char16_t kVideoProcAmpKey[] = u"\\Registry\\Machine\\SOFTWARE\\Tovacam\\VIDEOPROCAMP";
constexpr char16_t kControlKey[] = u"\\Registry\\Machine\\SOFTWARE\\Tovacam\\CONTROL";

inline KS_DATAFORMAT_VIDEOINFOHEADER FormatFromRange(const KS_DATARANGE_VIDEO& range, LONGLONG interval) {
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memset(&format, 0, sizeof(format));
    format.DataFormat = range.DataRange;
    format.DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
    format.VideoInfoHeader = range.VideoInfoHeader;
    format.VideoInfoHeader.AvgTimePerFrame = interval;
    return format;
}

class CameraTest : public tova_test::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        InstalledCameraCallbacks = &::CameraCallbacks;
        host::InstallDriverRegistry();
    }

    // Plugs a virtual camera and starts the adapter as the stream class does.
    NTSTATUS Start(virtualcam::Profile profile = virtualcam::DefaultProfile()) {
        UseVirtualCamera(std::move(profile));
        NTSTATUS status = Initialize();
        if (NT_SUCCESS(status)) {
            status = adapter_->GetStreamInfo();
        }
        return status;
    }

    virtualcam::VirtualCamera& Camera() { return *virtualCamera_; }
    CameraState& State() { return Context().Device; }

    // The stream's range with this subtype and size; fails the test when there is none.
    const KS_DATARANGE_VIDEO* FindRange(ULONG stream, const GUID& subtype, LONG width, LONG height) {
        const HW_STREAM_INFORMATION& info = Context().StreamTable[stream];
        for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
            const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[i]);
            if (range != nullptr && std::memcmp(&range->DataRange.SubFormat, &subtype, sizeof(GUID)) == 0 &&
                range->VideoInfoHeader.bmiHeader.biWidth == width &&
                range->VideoInfoHeader.bmiHeader.biHeight == height) {
                return range;
            }
        }
        ADD_FAILURE() << "stream " << stream << " offers no " << width << "x" << height << " range";
        return nullptr;
    }

    KS_DATAFORMAT_VIDEOINFOHEADER Format(ULONG stream, const GUID& subtype, LONG width, LONG height,
                                         LONGLONG interval = 333333) {
        const KS_DATARANGE_VIDEO* range = FindRange(stream, subtype, width, height);
        KS_DATAFORMAT_VIDEOINFOHEADER format;
        std::memset(&format, 0, sizeof(format));
        return range != nullptr ? FormatFromRange(*range, interval) : format;
    }

    // Bandwidth and capture start of one stream, called as the class layer calls them at stream open.
    NTSTATUS AllocateAndStart(ULONG stream, KS_DATAFORMAT_VIDEOINFOHEADER format,
                              ULONG* rawLength = nullptr) {
        ULONG length = 0;
        NTSTATUS status =
            CameraAllocateBandwidth(Extension().BusDeviceObject, &Context(), &length, &format, stream);
        if (rawLength != nullptr) {
            *rawLength = length;
        }
        if (NT_SUCCESS(status)) {
            status = CameraStartCapture(Extension().BusDeviceObject, &Context(), stream);
        }
        return status;
    }

    size_t ProbeSets() { return Camera().CountRequests(virtualcam::StreamingRequest(0x01, kUvcSetCur)); }
};

}  // namespace camera_test
