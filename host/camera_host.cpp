/*
 * Starts and stops the driver inside the kernel simulation for the host tools. CameraHost::Open
 * resets the simulation, restores saved state and installs the registry the driver reads, then
 * calls DriverEntry. It then builds a virtual camera on a simulated USB bus and takes the adapter
 * through Initialize, GetStreamInfo and InitializationComplete. Any failure tears down what was
 * built. TakeDown undoes it all once, from Close or the destructor: it restores EnableSS, reports
 * leaked pool and saves the registry. StatusText turns status codes into the text used in error
 * messages.
 */
#include "host/camera_host.h"

#include <cstdio>
#include <system_error>

#include "driver/classlayer/device_extension.h"
#include "driver/front/driver_entry.h"
#include "driver/image/cpu_dispatch.h"

namespace host {
namespace {

constexpr char16_t kDriverName[] = u"\\Driver\\Tovacam";
const std::u16string kParamKey = std::u16string(ntsim::kDriverServiceKey) + u"\\Param";

std::filesystem::path RegistryFile(const std::filesystem::path& stateDir) {
    return stateDir / "registry.reg";
}

// An empty stateDir keeps nothing between runs. Otherwise files live under "files", and
// registry.reg is loaded when present; a missing file just means a first run.
bool PrepareState(const std::filesystem::path& stateDir, std::string* error) {
    if (stateDir.empty()) {
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(stateDir / "files", ec);
    if (ec) {
        *error = "cannot create the state folder " + stateDir.string() + ": " + ec.message();
        return false;
    }
    ntsim::SetFileRoot(stateDir / "files");
    const auto registry = RegistryFile(stateDir);
    if (std::filesystem::exists(registry) && !ntsim::RegLoad(registry)) {
        *error = "cannot read the saved registry " + registry.string();
        return false;
    }
    return true;
}

// One line for each allocation still outstanding, giving its size and tag.
std::string LeakReport() {
    std::string report;
    for (const auto& block : ntsim::OutstandingAllocations()) {
        report += "\n  " + std::to_string(block.size) + " bytes tagged '" + ntsim::TagName(block.tag) + "'";
    }
    return report;
}

}  // namespace

// The hex code is always given, with the name added for listed codes; STATUS_SUCCESS gives
// "0x00000000 (STATUS_SUCCESS)".
std::string StatusText(NTSTATUS status) {
    struct Known {
        NTSTATUS status;
        const char* name;
    };
    static constexpr Known kKnown[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_DEVICE_DATA_ERROR, "STATUS_DEVICE_DATA_ERROR"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
    };
    // "0x", eight digits and the terminator fit in 16 bytes.
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(status));
    for (const Known& k : kKnown) {
        if (k.status == status) {
            return std::string(hex) + " (" + k.name + ")";
        }
    }
    return hex;
}

// Existing values are left alone, so a restored registry keeps its product name and settings. Keys
// are created under the product name actually stored.
void InstallDriverRegistry() {
    const std::u16string param = kParamKey;
    if (!ntsim::RegGetValue(param, u"ProductName")) {
        ntsim::RegSetString(param, u"ProductName", kProductName);
    }
    const std::u16string product = ntsim::RegGetString(param, u"ProductName").value_or(kProductName);
    static constexpr const char16_t* kMachineKeys[] = {u"CONTROL",       u"CONTROLSAVE", u"VIDEOPROCAMP",
                                                       u"DEFAULT",       u"BUFFER",      u"SNAP",
                                                       u"VENDORCOMMAND", u"GUID",        u"GoodFrame"};
    const std::u16string machine = std::u16string(ntsim::kMachineRoot) + u"\\SOFTWARE\\" + product + u"\\";
    for (const char16_t* key : kMachineKeys) {
        ntsim::RegCreateKey(machine + key);
    }
    // The user's camera settings are kept and used from the first run on.
    if (!ntsim::RegGetValue(machine + u"VIDEOPROCAMP", u"ApplyRegistryValues")) {
        ntsim::RegSetDword(machine + u"VIDEOPROCAMP", u"ApplyRegistryValues", 1);
    }
    ntsim::RegCreateKey(std::u16string(ntsim::kCurrentUserRoot) + u"\\SOFTWARE\\" + product + u"\\CONTROL");
    // The hardware description is rebuilt at every start, as the system does at boot.
    ntsim::SeedProcessorDescription();
}

// Order matters. The simulation is reset before anything touches the registry. Saved state is
// loaded before the driver's keys are installed, so saved values win. EnableSS is forced only
// after its old value is kept for TakeDown to restore.
std::unique_ptr<CameraHost> CameraHost::Open(const CameraHostOptions& options, std::string* error) {
    ntsim::Options standin;
    standin.clock = options.clock;
    ntsim::Reset(standin);
    // The driver's entries into AVX2 image code are checked as the kernel would need them.
    image::SetAvx2EntryCheck(&ntsim::CheckAvx2Entry);
    std::unique_ptr<CameraHost> host(new CameraHost());
    host->stateDir_ = options.stateDir;
    // Set before any step that can fail, so TakeDown cleans up on every early return.
    host->open_ = true;
    std::string ignored;
    if (!PrepareState(options.stateDir, error)) {
        host->TakeDown(&ignored);
        return nullptr;
    }
    host->driverObject_ = ntsim::CreateDriverObject(kDriverName);
    ntsim::RegCreateKey(ntsim::kDriverServiceKey);
    InstallDriverRegistry();
    if (options.selectiveSuspend) {
        host->savedEnableSS_ = ntsim::RegGetValue(kParamKey, u"EnableSS");
        host->restoreEnableSS_ = true;
        ntsim::RegSetDword(kParamKey, u"EnableSS", 1);
    }
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, ntsim::kDriverServiceKey);
    NTSTATUS status = DriverEntry(host->driverObject_, &registryPath);
    if (!NT_SUCCESS(status)) {
        *error = "the driver did not load: " + StatusText(status);
        host->TakeDown(&ignored);
        return nullptr;
    }
    host->camera_ = std::make_unique<virtualcam::VirtualCamera>(options.profile);
    usbsim::BusOptions bus;
    bus.paced = options.paced;
    host->bus_ = std::make_unique<usbsim::Bus>(*host->camera_, bus);
    status = kssim::Adapter::Create(host->driverObject_, host->bus_->DeviceObject(), &host->adapter_);
    if (NT_SUCCESS(status)) {
        status = host->adapter_->Initialize();
        // Uninitialize is called in TakeDown only when Initialize succeeded.
        host->initialized_ = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        status = host->adapter_->GetStreamInfo();
    }
    if (NT_SUCCESS(status)) {
        status = host->adapter_->InitializationComplete();
    }
    if (!NT_SUCCESS(status)) {
        *error = "the camera did not start: " + StatusText(status);
        host->TakeDown(&ignored);
        return nullptr;
    }
    return host;
}

CameraHost::~CameraHost() {
    std::string ignored;
    TakeDown(&ignored);
}

bool CameraHost::Close(std::string* error) {
    return TakeDown(error);
}

// Valid only while the host is open; TakeDown resets adapter_.
const DeviceExtension& CameraHost::driver() const {
    return *static_cast<const DeviceExtension*>(adapter_->DeviceExtension());
}

// Tears down in reverse: uninitialize, release adapter, bus and camera, delete the driver object,
// then drain pending work before the leak check. The registry is saved even after an earlier
// failure, but only the first error message is kept.
bool CameraHost::TakeDown(std::string* error) {
    if (!open_) {
        return true;
    }
    open_ = false;
    bool ok = true;
    if (initialized_) {
        const NTSTATUS status = adapter_->Uninitialize();
        initialized_ = false;
        if (!NT_SUCCESS(status)) {
            *error = "the driver did not uninitialize: " + StatusText(status);
            ok = false;
        }
    }
    adapter_.reset();
    bus_.reset();
    camera_.reset();
    if (driverObject_ != nullptr) {
        ntsim::DeleteDriverObject(driverObject_);
        driverObject_ = nullptr;
    }
    kssim::ForgetRegistrations();
    ntsim::DrainAll();
    // EnableSS is restored before the registry is saved, so the forced value never reaches the
    // state folder.
    if (restoreEnableSS_) {
        ntsim::RegDeleteValue(kParamKey, u"EnableSS");
        if (savedEnableSS_) {
            ntsim::RegSetValue(kParamKey, u"EnableSS", savedEnableSS_->type, savedEnableSS_->data);
        }
    }
    if (ok && ntsim::OutstandingCount() != 0) {
        *error = "the driver left pool allocated:" + LeakReport();
        ok = false;
    }
    if (!stateDir_.empty() && !ntsim::RegSave(RegistryFile(stateDir_)) && ok) {
        *error = "cannot save the registry to " + RegistryFile(stateDir_).string();
        ok = false;
    }
    // Threads are stopped last, after everything that might still use them.
    ntsim::StopThreads();
    return ok;
}

}  // namespace host
