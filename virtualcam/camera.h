// The virtual USB Video Class camera: answers what the bus asks of a DeviceModel from a Profile, keeps
// every request it saw for tests, and lets tests break it on purpose.
//
// The bus calls the DeviceModel methods from its own thread; tests and the host may call the rest from
// any thread. All of it is serialised by one lock inside the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/device_model.h"
#include "virtualcam/payload.h"
#include "virtualcam/profile.h"
#include "virtualcam/streaming_controls.h"

namespace virtualcam {

class ControlSet;
class ExtensionUnitModel;
class FrameSource;
class FrameRenderer;
class Registers;
struct PictureSettings;

// One control transfer as the camera saw it (standard SetConfiguration/SetInterface calls are logged
// with their standard setup packets).
struct RequestRecord {
    usbsim::SetupPacket setup;
    std::vector<uint8_t> dataOut;  // host-to-device data stage
    std::vector<uint8_t> reply;    // device-to-host reply as sent
    bool stalled = false;
    uint8_t errorCode = 0;  // the UVC request error code after this request (class requests)
};

// Selects requests by their setup packet; a negative field matches anything.
struct RequestMatch {
    int bmRequestType = -1;
    int bRequest = -1;
    int wValue = -1;
    int wIndex = -1;

    bool Matches(const usbsim::SetupPacket& setup) const;
};

// Class request to a video-control entity: wIndex = (entity << 8) | interface 0, wValue = selector << 8.
RequestMatch ControlRequest(uint8_t entityId, uint8_t selector, int bRequest = -1);
// Class request on the streaming interface (interface 1).
RequestMatch StreamingRequest(uint8_t selector, int bRequest = -1);

// The last frame that went out completely, as the bytes of its payloads.
struct SentFrame {
    FormatKind kind = FormatKind::kUncompressed;
    uint16_t width = 0;
    uint16_t height = 0;
    bool still = false;
    uint8_t fid = 0;
    uint64_t sequence = 0;  // counts frames from 1
    std::vector<uint8_t> bytes;
};

class VirtualCamera : public usbsim::DeviceModel, private FrameProducer {
public:
    explicit VirtualCamera(Profile profile = DefaultProfile());
    ~VirtualCamera() override;
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    // usbsim::DeviceModel.
    bool HighSpeed() const override;
    std::vector<uint8_t> DeviceDescriptor() override;
    std::vector<uint8_t> ConfigurationDescriptor() override;
    bool SetConfiguration(uint8_t bConfigurationValue) override;
    bool SetInterface(uint8_t bInterfaceNumber, uint8_t bAlternateSetting) override;
    usbsim::ControlResult Control(const usbsim::SetupPacket& setup, std::vector<uint8_t>& data) override;
    size_t IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber, uint8_t* packet,
                         size_t capacity) override;
    size_t BulkOrInterruptIn(uint8_t endpointAddress, uint8_t* buffer, size_t capacity) override;
    // The bulk profile's video endpoint, paced on the bus's (micro)frames; the rest as above.
    size_t BulkIn(uint8_t endpointAddress, uint64_t frameNumber, uint8_t* buffer, size_t capacity) override;
    // Suspended, the camera sends no packets and refuses every request on endpoint 0 (a stall, logged);
    // it keeps its settings and carries on where it was when resumed.
    void SetSuspended(bool suspended) override;

    const Profile& profile() const { return profile_; }

    // Observation. The log keeps the latest 4096 requests.
    std::vector<RequestRecord> Requests() const;
    size_t CountRequests(const RequestMatch& match) const;
    void ClearRequests();
    uint8_t RequestErrorCode() const;  // what VC_REQUEST_ERROR_CODE_CONTROL would answer now
    std::optional<int32_t> ControlValue(uint8_t entityId, uint8_t selector) const;
    std::optional<std::vector<uint8_t>> ExtensionControl(uint8_t selector) const;
    uint8_t Configuration() const;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    VideoProbe CurrentProbe() const;
    std::optional<VideoProbe> CommittedProbe() const;
    std::optional<StillProbe> CommittedStill() const;
    uint8_t Register8(uint16_t address) const;
    uint16_t Register16(uint16_t address) const;
    uint16_t Variable(uint16_t address) const;
    StreamCounters Counters() const;
    std::optional<SentFrame> LastFrame() const;
    bool Suspended() const;
    uint64_t SuspendCount() const;  // times the camera was suspended
    // The latest frames that went out completely, oldest first (at most kSentFrameHistory).
    std::vector<SentFrame> SentFrames() const;
    static constexpr size_t kSentFrameHistory = 16;

    // Fault injection. `count` < 0 keeps the fault until ClearFaults(); the first matching fault wins.
    // A stalled request changes nothing in the camera; a short answer is the normal answer cut to
    // `bytes`. A silent unit stalls everything sent to it (error code "not ready"), as a unit that never
    // answers looks to the host.
    void StallRequests(const RequestMatch& match, int count = -1);
    void AnswerShort(const RequestMatch& match, size_t bytes, int count = -1);
    void SilenceUnit(uint8_t entityId, bool silent = true);
    void ClearFaults();

    // Changes made by the camera itself (its firmware, or a register poked from outside).
    void SetRegister8(uint16_t address, uint8_t value);
    void SetRegister16(uint16_t address, uint16_t value);
    void SetVariable(uint16_t address, uint16_t value);
    bool SetControlValue(uint8_t entityId, uint8_t selector, int32_t value);

    // The host's still-image trigger (VS_STILL_IMAGE_TRIGGER_CONTROL set to 1), as the driver sends it.
    void TriggerStill();
    // Damages what the streamer sends next (see PayloadFault).
    void InjectPayloadFault(PayloadFault fault, int count = 1);

    // The still button: queues a status packet on the interrupt endpoint (press, then release).
    void PressStillButton();
    // Replaces the moving test pattern (nullptr restores it).
    void SetFrameSource(std::shared_ptr<FrameSource> source);

private:
    struct Fault {
        RequestMatch match;
        bool stall = false;
        size_t shortBytes = 0;
        int remaining = -1;
    };

    // All of these run with mutex_ held.
    usbsim::ControlResult Execute(const usbsim::SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                  std::vector<uint8_t>& reply);
    usbsim::ControlResult Dispatch(const usbsim::SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                   std::vector<uint8_t>& reply);
    usbsim::ControlResult Standard(const usbsim::SetupPacket& setup, std::vector<uint8_t>& reply);
    usbsim::ControlResult ClassInterface(const usbsim::SetupPacket& setup,
                                         const std::vector<uint8_t>& dataOut, std::vector<uint8_t>& reply);
    usbsim::ControlResult Vendor(const usbsim::SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                 std::vector<uint8_t>& reply);
    ControlOutcome ControlEntity(uint8_t entityId, const usbsim::SetupPacket& setup,
                                 const std::vector<uint8_t>& dataOut);
    ControlOutcome InterfaceControl(const usbsim::SetupPacket& setup, const std::vector<uint8_t>& dataOut);
    bool ApplyConfiguration(uint8_t value);
    bool ApplyInterface(uint8_t interfaceNumber, uint8_t alternate);
    std::optional<Fault> TakeFault(const usbsim::SetupPacket& setup);
    PictureSettings CurrentPictureSettings() const;

    // FrameProducer, called by the streamer from IsochronousIn.
    bool ProduceFrame(uint64_t time100ns, OutgoingFrame& frame) override;
    void FrameSent(OutgoingFrame& frame, uint8_t fid) override;

    const Profile profile_;
    const std::vector<uint8_t> deviceDescriptor_;
    const std::vector<uint8_t> configurationDescriptor_;

    mutable std::mutex mutex_;  // Protects everything below.
    std::unique_ptr<Registers> registers_;
    std::unique_ptr<ControlSet> cameraTerminal_;
    std::unique_ptr<ControlSet> processingUnit_;
    std::unique_ptr<ExtensionUnitModel> extensionUnit_;
    std::unique_ptr<StreamingControls> streaming_;
    std::unique_ptr<FrameRenderer> renderer_;
    std::unique_ptr<PayloadStreamer> streamer_;
    uint8_t configuration_ = 0;
    std::vector<uint8_t> alternateSettings_;  // per interface number
    uint8_t requestError_ = 0;
    uint8_t powerMode_ = 0;
    std::deque<RequestRecord> log_;
    std::vector<Fault> faults_;
    std::vector<uint8_t> silentUnits_;
    std::deque<std::vector<uint8_t>> statusPackets_;
    std::optional<SentFrame> lastFrame_;
    std::deque<SentFrame> sentFrames_;
    uint64_t frameSequence_ = 0;
    bool suspended_ = false;
    uint64_t suspendCount_ = 0;
};

}  // namespace virtualcam
