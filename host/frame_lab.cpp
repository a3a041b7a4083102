#include "host/frame_lab.h"

#include <cstring>

#include "driver/camera/camera_callbacks.h"
#include "driver/front/driver_wide.h"
#include "driver/camera/frame_context.h"
#include "driver/camera/working_buffers.h"
#include "driver/front/camera_context.h"
#include "driver/image/cpu_dispatch.h"
#include "driver/image/jpeg_decoder.h"
#include "platform/nt/standin.h"

namespace host {
namespace {

// The folder the snapshot's "APPBasePath" names, as a drive path and under the file root.
constexpr char16_t kAppBasePath[] = u"C:\\Tovacam";
const std::filesystem::path kAppBaseFolder = std::filesystem::path("C") / "Tovacam";

void SetSelected(SelectedFormat* selected, const FrameLabSettings& s) {
    selected->Compression = s.output;
    selected->Width = static_cast<ULONG>(s.width);
    selected->Height = static_cast<ULONG>(s.height);
    selected->PixelCount = static_cast<ULONG>(s.width) * static_cast<ULONG>(s.height);
}

// The settings as the property handlers leave them in the context.
void SetPictureSettings(ControlsState* controls, const FrameLabSettings& s) {
    controls->Rotation = s.rotation;
    controls->HFlip = s.hflip ? 1 : 0;
    controls->VFlip = s.vflip ? 1 : 0;
    controls->ZoomScale = s.zoom;
    controls->PanLeftRight = s.pan;
    controls->PanUpDown = s.tilt;
    controls->EnableFaceZoomPan = static_cast<UCHAR>(s.faceZoom);
    controls->PrivacyFlag = s.privacy ? 1 : 0;
    static_assert(sizeof(kAppBasePath) <= sizeof(controls->AppBasePath));
    std::memcpy(controls->AppBasePath, kAppBasePath, sizeof(kAppBasePath));
}

}  // namespace

std::unique_ptr<FrameLab> FrameLab::Create(const FrameLabSettings& settings, std::string* error,
                                           const std::filesystem::path& fileRoot) {
    if (settings.width <= 0 || settings.height <= 0 || settings.width > 8192 || settings.height > 8192) {
        *error = "the driver takes frames of 1 to 8192 pixels a side";
        return nullptr;
    }
    std::unique_ptr<FrameLab> lab(new FrameLab());
    lab->settings_ = settings;
    lab->context_ = std::make_unique<CameraContext>();
    CameraContext& context = *lab->context_;
    CameraState& camera = context.Device;
    // Both streams have the frame's size, as when the still pin follows the capture pin's format.
    SetSelected(&camera.Capture, settings);
    SetSelected(&camera.Still, settings);
    context.StillStreamOpen = settings.still ? 1 : 0;
    SetPictureSettings(&context.Controls, settings);
    camera.SnapshotRequest = settings.snapshot ? 1 : 0;
    // The pipeline's entries into AVX2 image code are checked as the kernel would need them.
    image::SetAvx2EntryCheck(&ntsim::CheckAvx2Entry);
    // As capture start does: the decoder identifies the processor by CPUID and has its tables.
    ProcessorKind = 1;
    if (!NT_SUCCESS(AllocateConfigurationBuffers(&camera)) || !NT_SUCCESS(AllocateWorkBuffers(&camera))) {
        *error = "the driver cannot have its working buffers for " + std::to_string(settings.width) + "x" +
                 std::to_string(settings.height);
        return nullptr;
    }
    camera.DecoderTablesLoaded = image::LoadStandardHuffmanTables(camera.Decoder) == image::kOk ? 1 : 0;
    if (!fileRoot.empty()) {
        ntsim::SetFileRoot(fileRoot);
        std::filesystem::create_directories(fileRoot / kAppBaseFolder);
    }
    lab->frameBuffer_.resize(lab->FrameLength());
    FrameContextWords words = {.Unused = 0, .StreamNumber = settings.still ? 1u : 0u, .StillFrame = 0};
    WriteFrameContext(lab->frameContext_, words);
    return lab;
}

FrameLab::~FrameLab() {
    if (context_ != nullptr) {
        FreeWorkBuffers(&context_->Device);
        FreeConfigurationBuffers(&context_->Device);
    }
}

uint32_t FrameLab::FrameLength() const {
    const uint32_t pixels = static_cast<uint32_t>(settings_.width) * static_cast<uint32_t>(settings_.height);
    return settings_.output == kOutputYuy2 ? pixels * 2 : pixels * 3;
}

std::filesystem::path FrameLab::SnapshotPath(const std::filesystem::path& fileRoot) {
    return fileRoot / kAppBaseFolder / "SystemRoot" / "QXSNAP.bmp";
}

std::span<const uint8_t> FrameLab::Process(std::vector<uint8_t>& raw, uint32_t received, uint32_t frameLength,
                                           uint32_t preset) {
    if (frameBuffer_.size() < frameLength) {
        frameBuffer_.resize(frameLength);
    }
    ULONG returned = preset;
    // As the class layer's frame job calls it: a driver routine, checked on return like one.
    const ntsim::RoutineReturnCheck check(
        "camera callback", reinterpret_cast<const void*>(CameraCallbacks.ProcessRawVideoFrame));
    CameraCallbacks.ProcessRawVideoFrame(nullptr, context_.get(), frameContext_, frameBuffer_.data(),
                                         frameLength, raw.data(), static_cast<ULONG>(raw.size()), 0,
                                         &returned, received, settings_.still ? 1 : 0);
    const size_t delivered = returned < frameLength ? returned : frameLength;
    return {frameBuffer_.data(), delivered};
}

}  // namespace host
