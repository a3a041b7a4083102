// The registry tree inside the kernel stand-in, shared by the Zw routines and the test-side control.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/nt/standin.h"

namespace ntsim::detail {

struct StoredValue {
    std::u16string name;  // as written; compared without regard to case
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegKey {
    std::u16string name;
    RegKey* parent = nullptr;
    std::map<std::u16string, std::shared_ptr<RegKey>> subkeys;  // by upper-cased name
    std::vector<StoredValue> values;                            // in the order first written
    bool deleted = false;
    int64_t lastWrite = 0;
};

// Everything below is called with mu held.
struct RegistryState {
    std::mutex mu;
    std::shared_ptr<RegKey> root;                                                    // "\Registry"
    std::map<PDEVICE_OBJECT, std::pair<std::u16string, std::u16string>> deviceKeys;  // driver, device
};
RegistryState& Registry();

void ClearTree(RegistryState& state);
std::vector<std::u16string> SplitPath(std::u16string_view path);
// "\Registry\..." into the root key and the components below it.
bool ParseAbsolute(RegistryState& state, std::u16string_view path, std::shared_ptr<RegKey>* root,
                   std::vector<std::u16string>* components);
std::shared_ptr<RegKey> FindKey(const std::shared_ptr<RegKey>& base,
                                const std::vector<std::u16string>& components);
std::shared_ptr<RegKey> CreateKeys(const std::shared_ptr<RegKey>& base,
                                   const std::vector<std::u16string>& components);
const StoredValue* FindValue(const RegKey& key, std::u16string_view name);
void SetValue(RegKey& key, std::u16string name, ULONG type, std::vector<uint8_t> data);
bool DeleteValue(RegKey& key, std::u16string_view name);
void DeleteKey(const std::shared_ptr<RegKey>& key);
std::u16string FullPath(const RegKey& key);
std::u16string DeviceKeyPath(RegistryState& state, PDEVICE_OBJECT device, bool driverKey);

}  // namespace ntsim::detail
