/*
 * Models a USB video camera behind a single mutex. Control transfers enter through Control,
 * SetConfiguration or SetInterface, then pass through Execute: Execute consumes any injected
 * fault, dispatches by request type to the standard, class-interface or vendor handler, trims the
 * reply to wLength and appends a record to a bounded log. Class requests are routed by entity id
 * to control sets for the camera terminal, processing unit, extension unit or streaming interface,
 * and each leaves a request error code that the host can read back. IsochronousIn and BulkIn hand
 * packets out from the payload streamer, passing it the camera itself. ProduceFrame and FrameSent
 * take no lock of their own, while most other public methods do.
 */
#include "virtualcam/camera.h"

#include <algorithm>
#include <cmath>

#include "virtualcam/controls.h"
#include "virtualcam/descriptors.h"
#include "virtualcam/extension_unit.h"
#include "virtualcam/frame_renderer.h"
#include "virtualcam/picture.h"
#include "virtualcam/registers.h"

namespace virtualcam {

namespace {

using usbsim::ControlResult;
using usbsim::SetupPacket;

// When the log holds this many records, the oldest is dropped before a new one is appended.
constexpr size_t kLogCapacity = 4096;

// bmRequestType fields.
bool DeviceToHost(const SetupPacket& s) {
    return (s.bmRequestType & 0x80) != 0;
}
int RequestKind(const SetupPacket& s) {
    // For example, 0x21 gives kind (0x21 >> 5) & 3 = 1 (class) and recipient 0x21 & 0x1F = 1
    // (interface).
    return (s.bmRequestType >> 5) & 3;
}  // 0 standard, 1 class, 2 vendor
int Recipient(const SetupPacket& s) {
    return s.bmRequestType & 0x1F;
}  // 0 device, 1 interface

constexpr uint8_t kStdGetStatus = 0x00;
constexpr uint8_t kStdClearFeature = 0x01;
constexpr uint8_t kStdSetFeature = 0x03;
constexpr uint8_t kStdGetDescriptor = 0x06;
constexpr uint8_t kStdGetConfiguration = 0x08;
constexpr uint8_t kStdSetConfiguration = 0x09;
constexpr uint8_t kStdGetInterface = 0x0A;
constexpr uint8_t kStdSetInterface = 0x0B;

// Vendor requests of the bridge: 0 reaches its 8-bit registers (wIndex = address), 8 the sensor's 16-bit
// registers (wValue = address; wIndex 1 reads, 0 writes).
constexpr uint8_t kVendorRegister8 = 0x00;
constexpr uint8_t kVendorRegister16 = 0x08;

// How far a control sits from its default, as a fraction of its whole range (0 when absent).
double Offset(const ControlSet& set, uint8_t selector) {
    // Returns 0 for an absent control or an empty or inverted range, which also avoids dividing by
    // zero. Example: min 0, max 255, default 128, value 192 gives 64 / 255 ≈ 0.25; a value below
    // the default gives a negative offset.
    const ControlTraits* traits = set.Traits(selector);
    if (traits == nullptr || traits->max <= traits->min) {
        return 0;
    }
    return static_cast<double>(*set.Value(selector) - traits->def) / (traits->max - traits->min);
}

int Q10(double value) {
    // Fixed point with 10 fractional bits: 1.5 becomes 1536 and 1.0 becomes 1024.
    return static_cast<int>(std::lround(value * 1024));
}

}  // namespace

bool RequestMatch::Matches(const SetupPacket& setup) const {
    // A negative field is a wildcard. The match holds only when every non-wildcard field equals
    // the packet's field.
    return (bmRequestType < 0 || bmRequestType == setup.bmRequestType) &&
           (bRequest < 0 || bRequest == setup.bRequest) && (wValue < 0 || wValue == setup.wValue) &&
           (wIndex < 0 || wIndex == setup.wIndex);
}

RequestMatch ControlRequest(uint8_t entityId, uint8_t selector, int bRequest) {
    // The selector sits in the high byte of wValue, with the low byte 0. The entity is in the high
    // byte of wIndex and the interface in the low byte. Entity 2, selector 3 gives wValue 0x0300
    // and wIndex 0x0200 | kControlInterface. Any bmRequestType matches.
    return {-1, bRequest, selector << 8, (entityId << 8) | kControlInterface};
}

RequestMatch StreamingRequest(uint8_t selector, int bRequest) {
    // Streaming requests carry no entity, so wIndex is just the interface number.
    return {-1, bRequest, selector << 8, kStreamingInterface};
}

// Members are initialised in declaration order, and every one here reads profile_ after the move.
// profile_ must therefore stay declared before them. alternateSettings_ gets one zero entry per
// interface.
VirtualCamera::VirtualCamera(Profile profile)
    : profile_(std::move(profile)),
      deviceDescriptor_(BuildDeviceDescriptor(profile_)),
      configurationDescriptor_(BuildConfigurationDescriptor(profile_)),
      registers_(std::make_unique<Registers>(profile_.registers)),
      cameraTerminal_(std::make_unique<ControlSet>(EntityKind::kCameraTerminal,
                                                   profile_.cameraTerminal.bmControls,
                                                   profile_.cameraTerminal.controls, profile_.behaviour)),
      processingUnit_(std::make_unique<ControlSet>(EntityKind::kProcessingUnit,
                                                   profile_.processingUnit.bmControls,
                                                   profile_.processingUnit.controls, profile_.behaviour)),
      streaming_(std::make_unique<StreamingControls>(profile_)),
      renderer_(std::make_unique<FrameRenderer>(profile_.behaviour.jpegQuality,
                                                profile_.behaviour.mjpegOmitHuffman)),
      streamer_(std::make_unique<PayloadStreamer>(profile_.highSpeed, profile_.clockFrequency,
                                                  profile_.behaviour.idleHeaderPackets)),
      alternateSettings_(AlternateSettingCounts(profile_).size(), 0) {
    // The extension unit is built only when the profile asks for one, and it works on the same
    // register file as the vendor requests.
    if (profile_.extensionUnit.present) {
        extensionUnit_ =
            std::make_unique<ExtensionUnitModel>(profile_.extensionUnit, *registers_, profile_.behaviour);
    }
}

VirtualCamera::~VirtualCamera() = default;

bool VirtualCamera::HighSpeed() const {
    return profile_.highSpeed;
}

std::vector<uint8_t> VirtualCamera::DeviceDescriptor() {
    return deviceDescriptor_;
}

std::vector<uint8_t> VirtualCamera::ConfigurationDescriptor() {
    return configurationDescriptor_;
}

// The request goes through Execute like a host request, so it is logged and can be stalled by an
// injected fault. The result is true only on ACK.
bool VirtualCamera::SetConfiguration(uint8_t bConfigurationValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> reply;
    return Execute({0x00, kStdSetConfiguration, bConfigurationValue, 0, 0}, {}, reply) == ControlResult::kAck;
}

bool VirtualCamera::SetInterface(uint8_t bInterfaceNumber, uint8_t bAlternateSetting) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> reply;
    // Standard request to the interface recipient: wValue carries the alternate setting and wIndex
    // the interface number.
    return Execute({0x01, kStdSetInterface, bAlternateSetting, bInterfaceNumber, 0}, {}, reply) ==
           ControlResult::kAck;
}

ControlResult VirtualCamera::Control(const SetupPacket& setup, std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> reply;
    // For an IN request the caller's data is ignored and then replaced by the reply, which is
    // trimmed, or emptied on a stall. For an OUT request the data is the data stage and is left
    // unchanged.
    const ControlResult result = Execute(setup, DeviceToHost(setup) ? std::vector<uint8_t>{} : data, reply);
    if (DeviceToHost(setup)) {
        data = std::move(reply);
    }
    return result;
}

ControlResult VirtualCamera::Execute(const SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                     std::vector<uint8_t>& reply) {
    RequestRecord record{setup, dataOut, {}, false, 0};
    // The fault is taken before the suspended check, so a suspended device still uses up counted
    // faults.
    const std::optional<Fault> fault = TakeFault(setup);
    ControlResult result = ControlResult::kStall;
    // An injected stall or suspension skips the handler entirely, so no device state changes.
    if (!suspended_ && (!fault || !fault->stall)) {
        result = Dispatch(setup, dataOut, reply);
    }
    if (result == ControlResult::kAck && DeviceToHost(setup)) {
        size_t limit = setup.wLength;
        if (fault) {
            // A short-answer fault shrinks the limit further. An 18-byte reply with wLength 64 and
            // shortBytes 8 leaves 8 bytes. A stall fault carries 0 bytes, but it never reaches
            // this branch.
            limit = std::min(limit, fault->shortBytes);
        }
        reply.resize(std::min(reply.size(), limit));
    } else {
        reply.clear();
    }
    record.reply = reply;
    record.stalled = result == ControlResult::kStall;
    // Only ClassInterface updates requestError_, so records of standard and vendor requests carry
    // the code left by the last class request.
    record.errorCode = requestError_;
    if (log_.size() == kLogCapacity) {
        log_.pop_front();
    }
    log_.push_back(std::move(record));
    return result;
}

std::optional<VirtualCamera::Fault> VirtualCamera::TakeFault(const SetupPacket& setup) {
    // Faults are searched in the order they were added, and the first match wins.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->match.Matches(setup)) {
            const Fault fault = *it;
            // A positive count falls by one on each match and the fault is removed at zero; a
            // count of 2 covers exactly two requests. A count of 0 or below never expires. The
            // copy is taken before erase invalidates the iterator.
            if (it->remaining > 0 && --it->remaining == 0) {
                faults_.erase(it);
            }
            return fault;
        }
    }
    return std::nullopt;
}

ControlResult VirtualCamera::Dispatch(const SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                      std::vector<uint8_t>& reply) {
    // Class requests are accepted only for an interface recipient and vendor requests only for the
    // device. The reserved kind 3 stalls.
    switch (RequestKind(setup)) {
        case 0:
            return Standard(setup, reply);
        case 1:
            if (Recipient(setup) == 1) {
                return ClassInterface(setup, dataOut, reply);
            }
            return ControlResult::kStall;
        case 2:
            if (Recipient(setup) == 0) {
                return Vendor(setup, dataOut, reply);
            }
            return ControlResult::kStall;
        default:
            return ControlResult::kStall;
    }
}

ControlResult VirtualCamera::Standard(const SetupPacket& setup, std::vector<uint8_t>& reply) {
    const auto ack = [](bool ok) { return ok ? ControlResult::kAck : ControlResult::kStall; };
    switch (setup.bRequest) {
        case kStdGetDescriptor: {
            // The high byte of wValue is the descriptor type and the low byte the index. An
            // unknown type, or a string index that builds nothing, leaves the reply empty and
            // stalls.
            const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
            const uint8_t index = static_cast<uint8_t>(setup.wValue);
            reply = type == 1   ? deviceDescriptor_
                    : type == 2 ? configurationDescriptor_
                    : type == 3 ? BuildStringDescriptor(profile_, index)
                                : std::vector<uint8_t>{};
            return ack(!reply.empty());
        }
        case kStdGetStatus:
            // Two zero bytes whatever the recipient.
            reply = {0, 0};
            return ControlResult::kAck;
        case kStdGetConfiguration:
            reply = {configuration_};
            return ControlResult::kAck;
        case kStdGetInterface:
            // The interface number is the low byte of wIndex. The request stalls while
            // unconfigured or past the last interface.
            if (configuration_ == 0 || (setup.wIndex & 0xFF) >= alternateSettings_.size()) {
                return ControlResult::kStall;
            }
            reply = {alternateSettings_[setup.wIndex & 0xFF]};
            return ControlResult::kAck;
        case kStdSetConfiguration:
            return ack(ApplyConfiguration(static_cast<uint8_t>(setup.wValue)));
        case kStdSetInterface:
            return ack(
                ApplyInterface(static_cast<uint8_t>(setup.wIndex), static_cast<uint8_t>(setup.wValue)));
        case kStdClearFeature:
        // Features are acknowledged without any effect.
        case kStdSetFeature:
            return ControlResult::kAck;
        default:
            return ControlResult::kStall;
    }
}

bool VirtualCamera::ApplyConfiguration(uint8_t value) {
    // Only 0 (unconfigured) and kConfigurationValue are accepted. Either one resets every
    // interface to alternate 0 and stops the streamer, even when the same configuration is
    // selected again.
    if (value != 0 && value != kConfigurationValue) {
        return false;
    }
    configuration_ = value;
    std::fill(alternateSettings_.begin(), alternateSettings_.end(), 0);
    streamer_->Stop();
    return true;
}

bool VirtualCamera::ApplyInterface(uint8_t interfaceNumber, uint8_t alternate) {
    const std::vector<uint8_t> counts = AlternateSettingCounts(profile_);
    // The request is rejected while unconfigured, or when the alternate is not below the
    // interface's count from AlternateSettingCounts.
    if (configuration_ == 0 || interfaceNumber >= counts.size() || alternate >= counts[interfaceNumber]) {
        return false;
    }
    alternateSettings_[interfaceNumber] = alternate;
    if (interfaceNumber == kStreamingInterface) {
        // altPacketSizes lists alternates starting at 1, so alternate 2 uses altPacketSizes[1].
        // Alternate 0 passes 0 to Start.
        streamer_->Start(alternate == 0 ? 0 : PacketBytes(profile_.altPacketSizes[alternate - 1]));
    }
    return true;
}

// Class requests reach interface 0 (wIndex high byte: 0 for the interface's own controls, else a unit
// or terminal id) or the streaming interface 1. Every one of them leaves a request error code.
ControlResult VirtualCamera::ClassInterface(const SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                            std::vector<uint8_t>& reply) {
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.wIndex);
    const uint8_t entity = static_cast<uint8_t>(setup.wIndex >> 8);
    if (interfaceNumber != kControlInterface && interfaceNumber != kStreamingInterface) {
        return ControlResult::kStall;  // the audio function takes no video-class requests
    }
    ControlOutcome outcome;
    const bool isGet = IsGetRequest(setup.bRequest);
    // A request IsGetRequest counts as a get must be device-to-host and every other request
    // host-to-device. The low byte of wValue must be 0, and SET_CUR is the only set accepted. Any
    // breach records invalid-request.
    if (isGet != DeviceToHost(setup) || (setup.wValue & 0xFF) != 0 ||
        (!isGet && setup.bRequest != uvc::kSetCur)) {
        outcome = ControlOutcome::Stall(uvc::kErrInvalidRequest);
    } else if (interfaceNumber == kStreamingInterface) {
        // The streaming interface accepts only entity 0 in the high byte of wIndex.
        outcome = entity != 0 ? ControlOutcome::Stall(uvc::kErrInvalidUnit)
                              : streaming_->Handle(setup.bRequest, static_cast<uint8_t>(setup.wValue >> 8),
                                                   setup.wLength, dataOut);
    } else if (std::find(silentUnits_.begin(), silentUnits_.end(), entity) != silentUnits_.end()) {
        outcome = ControlOutcome::Stall(uvc::kErrNotReady);
    } else {
        outcome = ControlEntity(entity, setup, dataOut);
    }
    // Success resets the code to none. A GET_CUR of the request error code returns the code from
    // before that read, because InterfaceControl answers before this line, and then the code is
    // cleared.
    requestError_ = outcome.ok ? uvc::kErrNone : outcome.error;
    if (!outcome.ok) {
        return ControlResult::kStall;
    }
    // This runs only after the commit succeeded, so a rejected commit never starts a bulk stream.
    if (profile_.bulkStreaming && interfaceNumber == kStreamingInterface && setup.bRequest == uvc::kSetCur &&
        (setup.wValue >> 8) == uvc::kVsCommit) {
        // A bulk camera has no setting to select: the commit starts the stream.
        streamer_->Start(profile_.bulkPacketSize);
    }
    reply = std::move(outcome.data);
    return ControlResult::kAck;
}

ControlOutcome VirtualCamera::ControlEntity(uint8_t entityId, const SetupPacket& setup,
                                            const std::vector<uint8_t>& dataOut) {
    const uint8_t selector = static_cast<uint8_t>(setup.wValue >> 8);
    // Entity 0 is the interface itself. The ids are compared in this order, so the camera terminal
    // wins if the profile gives two entities the same id.
    if (entityId == 0) {
        return InterfaceControl(setup, dataOut);
    }
    if (entityId == profile_.cameraTerminal.id) {
        return cameraTerminal_->Handle(setup.bRequest, selector, setup.wLength, dataOut);
    }
    if (entityId == profile_.processingUnit.id) {
        return processingUnit_->Handle(setup.bRequest, selector, setup.wLength, dataOut);
    }
    if (extensionUnit_ != nullptr && entityId == profile_.extensionUnit.id) {
        return extensionUnit_->Handle(setup.bRequest, selector, setup.wLength, dataOut);
    }
    if (entityId == profile_.outputTerminal.id) {
        // A known id with no controls reports invalid-control. An unknown id reports invalid-unit.
        return ControlOutcome::Stall(uvc::kErrInvalidControl);  // the output terminal has no controls
    }
    return ControlOutcome::Stall(uvc::kErrInvalidUnit);
}

ControlOutcome VirtualCamera::InterfaceControl(const SetupPacket& setup,
                                               const std::vector<uint8_t>& dataOut) {
    const bool strict = profile_.behaviour.strictLength;
    const uint8_t selector = static_cast<uint8_t>(setup.wValue >> 8);
    if (selector == uvc::kVcRequestErrorCode) {
        // Returns the error as it stood before this request, since ClassInterface overwrites it
        // only afterwards.
        if (setup.bRequest == uvc::kGetCur) {
            return AnswerGet({requestError_}, setup.wLength, strict);
        }
        // Info bitmap 0x01 is get-only. The power mode below reports 0x03, get and set.
        return setup.bRequest == uvc::kGetInfo ? AnswerGet({0x01}, setup.wLength, strict)
                                               : ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
    if (selector != uvc::kVcVideoPowerMode) {
        return ControlOutcome::Stall(uvc::kErrInvalidControl);
    }
    switch (setup.bRequest) {
        case uvc::kGetCur:
            return AnswerGet({powerMode_}, setup.wLength, strict);
        case uvc::kGetInfo:
            return AnswerGet({0x03}, setup.wLength, strict);
        case uvc::kSetCur: {
            std::vector<uint8_t> bytes;
            // A data stage TakeSetData rejects, checked with the strict length rule, is reported
            // as an unknown error.
            if (!TakeSetData(dataOut, setup.wLength, 1, strict, bytes)) {
                return ControlOutcome::Stall(uvc::kErrUnknown);
            }
            // Only the mode nibble is writable: 0 full power, 1 device-dependent power saving.
            if ((bytes[0] & 0x0F) > 1) {
                return ControlOutcome::Stall(uvc::kErrOutOfRange);
            }
            // The upper nibble is dropped, so a write of 0x21 is stored as 1.
            powerMode_ = bytes[0] & 0x0F;
            return ControlOutcome::Done();
        }
        default:
            return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
}

ControlResult VirtualCamera::Vendor(const SetupPacket& setup, const std::vector<uint8_t>& dataOut,
                                    std::vector<uint8_t>& reply) {
    if (setup.bRequest == kVendorRegister8) {
        if (DeviceToHost(setup)) {
            // Reads wLength consecutive registers from wIndex. The address is cast to 16 bits, so
            // reading past 0xFFFF wraps to 0.
            for (uint32_t i = 0; i < setup.wLength; ++i) {
                reply.push_back(registers_->Read8(static_cast<uint16_t>(setup.wIndex + i)));
            }
            return ControlResult::kAck;
        }
        if (setup.wLength == 0) {
            // With no data stage, the low byte of wValue is the value written to register wIndex.
            registers_->Write8(setup.wIndex, static_cast<uint8_t>(setup.wValue));
            return ControlResult::kAck;
        }
        // Writes only as many bytes as both wLength and the data stage hold.
        const size_t count = std::min<size_t>(setup.wLength, dataOut.size());
        for (size_t i = 0; i < count; ++i) {
            registers_->Write8(static_cast<uint16_t>(setup.wIndex + i), dataOut[i]);
        }
        return ControlResult::kAck;
    }
    // 16-bit access needs wLength 2 and a direction that matches wIndex: 1 to read, 0 to write
    // with at least two data bytes. Anything else stalls.
    if (setup.bRequest == kVendorRegister16 && setup.wLength == 2) {
        if (DeviceToHost(setup) && setup.wIndex == 1) {
            reply = EncodeValue(registers_->Read16(setup.wValue), 2);
            return ControlResult::kAck;
        }
        if (!DeviceToHost(setup) && setup.wIndex == 0 && dataOut.size() >= 2) {
            registers_->Write16(setup.wValue, static_cast<uint16_t>(LoadLe(dataOut.data(), 2)));
            return ControlResult::kAck;
        }
    }
    return ControlResult::kStall;
}

size_t VirtualCamera::IsochronousIn(uint8_t endpointAddress, uint64_t frameNumber, uint8_t* packet,
                                    size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A return of 0 means an empty packet. It is given whenever the camera is suspended, the
    // endpoint is wrong, the device is unconfigured, no stream is running or there is no buffer.
    if (suspended_ || endpointAddress != profile_.isoEndpointAddress || configuration_ == 0 ||
        !streamer_->active() || packet == nullptr) {
        return 0;
    }
    return streamer_->NextPacket(frameNumber, packet, capacity, *this);
}

void VirtualCamera::SetSuspended(bool suspended) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the transition into suspension is counted; repeated calls with true leave the count
    // alone.
    if (suspended && !suspended_) {
        ++suspendCount_;
    }
    suspended_ = suspended;
}

bool VirtualCamera::Suspended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suspended_;
}

uint64_t VirtualCamera::SuspendCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suspendCount_;
}

size_t VirtualCamera::BulkOrInterruptIn(uint8_t endpointAddress, uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_ || !profile_.statusEndpoint || endpointAddress != profile_.statusEndpointAddress ||
        configuration_ == 0 || statusPackets_.empty() || buffer == nullptr) {
        // SIZE_MAX means nothing to send, which is distinct from a zero-length packet.
        return SIZE_MAX;
    }
    const std::vector<uint8_t> status = std::move(statusPackets_.front());
    statusPackets_.pop_front();
    // Each call removes one queued packet. Bytes beyond the capacity are lost, not kept for the
    // next read.
    const size_t count = std::min(status.size(), capacity);
    std::copy(status.begin(), status.begin() + static_cast<std::ptrdiff_t>(count), buffer);
    return count;
}

size_t VirtualCamera::BulkIn(uint8_t endpointAddress, uint64_t frameNumber, uint8_t* buffer,
                             size_t capacity) {
    if (!profile_.bulkStreaming || endpointAddress != profile_.bulkEndpointAddress) {
        // This call comes before taking the lock because BulkOrInterruptIn locks the same
        // non-recursive mutex itself.
        return BulkOrInterruptIn(endpointAddress, buffer, capacity);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_ || configuration_ == 0 || !streamer_->active() || buffer == nullptr) {
        return SIZE_MAX;
    }
    return streamer_->NextBulkTransfer(frameNumber, buffer, capacity, profile_.bulkPacketSize, *this);
}

bool VirtualCamera::ProduceFrame(uint64_t time100ns, OutgoingFrame& frame) {
    // Thanks to short-circuit evaluation, a pending still trigger is consumed only when the still
    // capture method is 2 or above.
    const bool still = profile_.stillCaptureMethod >= 2 && streaming_->TakeStillTrigger();
    const FrameGeometry video = streaming_->VideoGeometry();
    const FrameGeometry geometry = still ? streaming_->StillGeometry() : video;
    if (!renderer_->Render(geometry.kind, geometry.width, geometry.height, time100ns,
                           CurrentPictureSettings(), geometry.maxFrameSize, frame.bytes)) {
        return false;
    }
    frame.kind = geometry.kind;
    frame.width = geometry.width;
    frame.height = geometry.height;
    frame.still = still;
    // A still frame still reports the video stream's interval.
    frame.interval = video.interval;
    return true;
}

void VirtualCamera::FrameSent(OutgoingFrame& frame, uint8_t fid) {
    if (!lastFrame_) {
        lastFrame_.emplace();
    }
    lastFrame_->kind = frame.kind;
    lastFrame_->width = frame.width;
    lastFrame_->height = frame.height;
    lastFrame_->still = frame.still;
    lastFrame_->fid = fid;
    // The sequence is incremented before it is stored, so the first frame sent is number 1.
    lastFrame_->sequence = ++frameSequence_;
    lastFrame_->bytes.swap(frame.bytes);  // the streamer reuses the older buffer for the next frame
    if (sentFrames_.size() == kSentFrameHistory) {
        sentFrames_.pop_front();
    }
    // The history keeps a full copy of each frame, bytes included, and drops the oldest at
    // kSentFrameHistory.
    sentFrames_.push_back(*lastFrame_);
}

// What the image processor does with the current control values; each effect is neutral at the
// control's default, so a profile with other ranges still starts from an untouched picture.
PictureSettings VirtualCamera::CurrentPictureSettings() const {
    const ControlSet& pu = *processingUnit_;
    const ControlSet& ct = *cameraTerminal_;
    PictureSettings s;
    // A brightness offset of 0.25 gives +40. Contrast and saturation span 0 to 2: an offset of 0.5
    // gives 2.0, or 2048 in Q10.
    s.brightness = static_cast<int>(std::lround(Offset(pu, uvc::kPuBrightness) * 160));
    s.contrastQ10 = Q10(1 + 2 * Offset(pu, uvc::kPuContrast));
    s.saturationQ10 = Q10(1 + 2 * Offset(pu, uvc::kPuSaturation));
    s.hueDegrees = static_cast<int>(std::lround(Offset(pu, uvc::kPuHue) * 360));
    s.sharpness = static_cast<int>(std::lround(Offset(pu, uvc::kPuSharpness) * 512));
    // A gamma offset of 0.5 gives 2^-1 = 0.5, or 512 in Q10.
    s.gammaQ10 = Q10(std::pow(2.0, -2 * Offset(pu, uvc::kPuGamma)));
    // Gain cannot push exposure below 0.25, which happens at offsets under -0.375.
    double exposure = std::max(0.25, 1 + 2 * Offset(pu, uvc::kPuGain));
    // An absent AE mode counts as 8, so the manual exposure scaling applies only to modes 1 and 4.
    const int32_t aeMode = ct.Value(uvc::kCtAeMode).value_or(8);
    if ((aeMode == 1 || aeMode == 4) && ct.Has(uvc::kCtExposureAbsolute)) {
        const double def = std::max(1, ct.Default(uvc::kCtExposureAbsolute, 1));
        // The value is compared with the default, which is at least 1 so the division is safe.
        // With default 156 and value 312 exposure doubles; the ratio is clamped to between 1/16
        // and 16.
        exposure *= std::clamp(*ct.Value(uvc::kCtExposureAbsolute) / def, 1.0 / 16, 16.0);
    }
    s.exposureQ10 = Q10(exposure);
    if (pu.Has(uvc::kPuBacklight)) {
        const ControlTraits& traits = *pu.Traits(uvc::kPuBacklight);
        // Integer scale to 0–1024: value 1 of max 2 gives 512.
        s.backlight = traits.max > 0 ? *pu.Value(uvc::kPuBacklight) * 1024 / traits.max : 0;
    }
    // Manual white balance: a temperature above the default warms the picture, below cools it.
    double warm = 0;
    // An absent auto control counts as manual. An absent temperature still yields 0 through
    // Offset.
    if (pu.Value(uvc::kPuWhiteBalanceTemperatureAuto).value_or(0) == 0) {
        warm = 0.9 * Offset(pu, uvc::kPuWhiteBalanceTemperature);
    }
    // 128 in a gain register is unity. With a warm factor of 0.45, red is scaled by 1.45 and blue
    // by 0.55 before the register gains.
    s.redQ10 = Q10((1 + warm) * registers_->RedGain() / 128.0);
    s.greenQ10 = Q10(registers_->GreenGain() / 128.0);
    s.blueQ10 = Q10((1 - warm) * registers_->BlueGain() / 128.0);
    // Blur applies only when auto focus is present and set to 0. An offset of 0.5 gives radius 4.
    if (ct.Value(uvc::kCtFocusAuto).value_or(1) == 0) {
        s.blurRadius = static_cast<int>(std::lround(std::fabs(Offset(ct, uvc::kCtFocusAbsolute)) * 8));
    }
    // Flicker appears only when the power-line control exists and is 0; an absent control counts
    // as 1.
    s.flicker = pu.Value(uvc::kPuPowerLine).value_or(1) == 0;
    s.black = ct.Value(uvc::kCtPrivacy).value_or(0) == 1;
    return s;
}

// --- Observation and injection -------------------------------------------------------------------

std::vector<RequestRecord> VirtualCamera::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a snapshot copy, so later requests do not change it.
    return {log_.begin(), log_.end()};
}

size_t VirtualCamera::CountRequests(const RequestMatch& match) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(),
                                             [&](const RequestRecord& r) { return match.Matches(r.setup); }));
}

void VirtualCamera::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the log is cleared; faults and the request error code stay.
    log_.clear();
}

uint8_t VirtualCamera::RequestErrorCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestError_;
}

std::optional<int32_t> VirtualCamera::ControlValue(uint8_t entityId, uint8_t selector) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The power mode is the only interface-level control reported.
    if (entityId == 0 && selector == uvc::kVcVideoPowerMode) {
        return powerMode_;
    }
    if (entityId == profile_.cameraTerminal.id) {
        return cameraTerminal_->Value(selector);
    }
    if (entityId == profile_.processingUnit.id) {
        return processingUnit_->Value(selector);
    }
    if (extensionUnit_ != nullptr && entityId == profile_.extensionUnit.id) {
        const auto bytes = extensionUnit_->Current(selector);
        if (bytes) {
            // Only the first four bytes, at most, are decoded with LoadLe; longer controls are
            // truncated.
            return static_cast<int32_t>(LoadLe(bytes->data(), std::min<size_t>(bytes->size(), 4)));
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> VirtualCamera::ExtensionControl(uint8_t selector) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return extensionUnit_ != nullptr ? extensionUnit_->Current(selector) : std::nullopt;
}

uint8_t VirtualCamera::Configuration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
}

uint8_t VirtualCamera::AlternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An interface number out of range reads as alternate 0.
    return interfaceNumber < alternateSettings_.size() ? alternateSettings_[interfaceNumber] : 0;
}

VideoProbe VirtualCamera::CurrentProbe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_->probe();
}

std::optional<VideoProbe> VirtualCamera::CommittedProbe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_->commit();
}

std::optional<StillProbe> VirtualCamera::CommittedStill() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_->stillCommit();
}

uint8_t VirtualCamera::Register8(uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_->Read8(address);
}

uint16_t VirtualCamera::Register16(uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_->Read16(address);
}

uint16_t VirtualCamera::Variable(uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_->Variable(address);
}

std::vector<SentFrame> VirtualCamera::SentFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {sentFrames_.begin(), sentFrames_.end()};
}

StreamCounters VirtualCamera::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamer_->counters();
}

std::optional<SentFrame> VirtualCamera::LastFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFrame_;
}

void VirtualCamera::StallRequests(const RequestMatch& match, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 or less never expires, because TakeFault counts down only positive values.
    faults_.push_back({match, true, 0, count});
}

void VirtualCamera::AnswerShort(const RequestMatch& match, size_t bytes, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies only to IN replies that are acknowledged; each is trimmed to at most the given
    // number of bytes.
    faults_.push_back({match, false, bytes, count});
}

void VirtualCamera::SilenceUnit(uint8_t entityId, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing the id first keeps the list free of duplicates however often a unit is silenced.
    std::erase(silentUnits_, entityId);
    if (silent) {
        silentUnits_.push_back(entityId);
    }
}

void VirtualCamera::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Payload faults held by the streamer are not cleared.
    faults_.clear();
    silentUnits_.clear();
}

void VirtualCamera::SetRegister8(uint16_t address, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_->Write8(address, value);
}

void VirtualCamera::SetRegister16(uint16_t address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_->Write16(address, value);
}

void VirtualCamera::SetVariable(uint16_t address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_->SetVariable(address, value);
}

// Values are set directly, bypassing Execute, so nothing is logged and the request error code is
// untouched. Only the camera terminal and processing unit are reachable; other ids return false.
bool VirtualCamera::SetControlValue(uint8_t entityId, uint8_t selector, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entityId == profile_.cameraTerminal.id) {
        return cameraTerminal_->SetValue(selector, value);
    }
    if (entityId == profile_.processingUnit.id) {
        return processingUnit_->SetValue(selector, value);
    }
    return false;
}

void VirtualCamera::TriggerStill() {
    std::vector<uint8_t> data = {1};
    // Goes through Control as a host-to-device class request (0x21) to the streaming interface. It
    // is therefore logged, subject to faults, and sets the request error code. It must not be
    // called while the mutex is held.
    Control({0x21, uvc::kSetCur, uvc::kVsStillTrigger << 8, kStreamingInterface, 1}, data);
}

void VirtualCamera::InjectPayloadFault(PayloadFault fault, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    streamer_->InjectFault(fault, count);
}

void VirtualCamera::PressStillButton() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Video-streaming status packets: originator interface 1, event 0 (button), pressed then released.
    statusPackets_.push_back({0x02, kStreamingInterface, 0x00, 0x01});
    // Each BulkOrInterruptIn call takes one of these two packets off the queue.
    statusPackets_.push_back({0x02, kStreamingInterface, 0x00, 0x00});
}

void VirtualCamera::SetFrameSource(std::shared_ptr<FrameSource> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    renderer_->SetSource(std::move(source));
}

}  // namespace virtualcam
