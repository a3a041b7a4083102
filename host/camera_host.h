// Opens the Tovacam driver the way Windows would, over the stand-ins: the kernel, a USB bus with a
// virtual camera plugged in, and the stream class driver, which loads the driver and starts the
// adapter. The registry and the driver's files live in a state folder so settings persist between runs.
//
// The stand-ins are process-wide: one CameraHost may be open at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ks/streamclass.h"
#include "platform/nt/standin.h"
#include "platform/usb/bus.h"
#include "virtualcam/camera.h"

struct DeviceExtension;

namespace host {

// The product the driver's registry keys are named after, as the installer sets it up.
inline constexpr char16_t kProductName[] = u"Tovacam";

struct CameraHostOptions {
    // Holds registry.reg (loaded at open, saved at close) and files/ (the driver's file root). Empty:
    // nothing is loaded or kept.
    std::filesystem::path stateDir;
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    ntsim::ClockMode clock = ntsim::ClockMode::kReal;
    // Selective suspend for this run ("EnableSS" 1 in the driver's Param key); the saved value is kept.
    bool selectiveSuspend = false;
};

class CameraHost {
public:
    // Resets the stand-ins, loads the state, runs DriverEntry, plugs the camera into a bus and starts
    // the adapter (initialize, stream information, initialization complete). Null with *error set when
    // any step fails; whatever was set up is taken down again.
    static std::unique_ptr<CameraHost> Open(const CameraHostOptions& options, std::string* error);

    // Closes if still open; a failure here can only be reported by Close().
    ~CameraHost();
    CameraHost(const CameraHost&) = delete;
    CameraHost& operator=(const CameraHost&) = delete;

    // Uninitializes the adapter, takes the bus and the driver away, saves the registry and checks that
    // the driver gave back all its pool. False with *error set on any failure.
    bool Close(std::string* error);

    kssim::Adapter& adapter() { return *adapter_; }
    virtualcam::VirtualCamera& camera() { return *camera_; }
    usbsim::Bus& bus() { return *bus_; }
    // What the driver keeps about the camera (its device extension).
    const DeviceExtension& driver() const;

private:
    CameraHost() = default;
    bool TakeDown(std::string* error);

    std::filesystem::path stateDir_;
    PDRIVER_OBJECT driverObject_ = nullptr;
    std::unique_ptr<virtualcam::VirtualCamera> camera_;
    std::unique_ptr<usbsim::Bus> bus_;
    std::unique_ptr<kssim::Adapter> adapter_;
    bool initialized_ = false;
    bool open_ = false;
    std::optional<ntsim::RegValue> savedEnableSS_;  // what the state had before selectiveSuspend
    bool restoreEnableSS_ = false;
};

// What the installer leaves in the registry: the driver's Param key naming the product ("ProductName",
// kProductName unless it is set already) and the product's keys, which the driver writes into but never
// creates; and the processor description the system rebuilds at every start. Existing values are kept.
void InstallDriverRegistry();

// "0xC000009A (STATUS_INSUFFICIENT_RESOURCES)" for the codes the driver uses, else the hex value.
std::string StatusText(NTSTATUS status);

}  // namespace host
