// Operations on the registry tree.
#include <algorithm>

#include "platform/nt/internal.h"
#include "platform/nt/registry_tree.h"

namespace ntsim::detail {
namespace {

int64_t WriteTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Inserts under the upper-cased name so that lookups ignore case; an existing child with the same
// upper-cased name would be replaced, so CreateKeys only calls this after a failed lookup. The
// parent owns the child through the map, and the child points back with a raw pointer.
std::shared_ptr<RegKey> AddChild(RegKey& parent, std::u16string name) {
    auto child = std::make_shared<RegKey>();
    child->name = std::move(name);
    child->parent = &parent;
    child->lastWrite = WriteTime();
    parent.subkeys[Upcased(child->name)] = child;
    return child;
}

}  // namespace

void ClearTree(RegistryState& state) {
    if (state.root) {
        // DeleteKey marks every old key as deleted, so any pointer to an old key still held
        // elsewhere makes FindKey and CreateKeys stop at it.
        DeleteKey(state.root);
    }
    // The root has no parent, so FullPath on it gives "\Registry" and not the stored name.
    state.root = std::make_shared<RegKey>();
    state.root->name = u"REGISTRY";
    // The keys every installed system has.
    static const std::vector<std::u16string> kSkeleton[] = {
        {u"MACHINE", u"HARDWARE", u"DESCRIPTION", u"System"},
        {u"MACHINE", u"HARDWARE", u"DEVICEMAP"},
        {u"MACHINE", u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"},
        {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services"},
        {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"Class"},
        {u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Enum"},
        {u"USER", u".DEFAULT"},
        {u"USER", u"CurrentUser", u"Software"},
        {u"USER", u"CurrentUser", u"Control Panel", u"International"},
    };
    // Shared prefixes such as MACHINE then HARDWARE are created once and reused by later paths.
    for (const auto& path : kSkeleton) {
        CreateKeys(state.root, path);
    }
    // Devices set earlier fall back to the default paths in DeviceKeyPath.
    state.deviceKeys.clear();
}

// Empty components are dropped. For example, "\Registry\\Machine\" gives {"Registry", "Machine"}.
// The loop runs to start == size so that the last component is taken, then start = size + 1 ends
// it.
std::vector<std::u16string> SplitPath(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

bool ParseAbsolute(RegistryState& state, std::u16string_view path, std::shared_ptr<RegKey>* root,
                   std::vector<std::u16string>* components) {
    if (path.empty() || path[0] != u'\\') {
        return false;
    }
    std::vector<std::u16string> parts = SplitPath(path);
    // "Registry" is matched without regard to case. "\Registry" alone gives no components, which
    // stands for the root itself.
    if (parts.empty() || !EqualNoCase(parts[0], u"Registry")) {
        return false;
    }
    *root = state.root;
    components->assign(parts.begin() + 1, parts.end());
    return true;
}

std::shared_ptr<RegKey> FindKey(const std::shared_ptr<RegKey>& base,
                                const std::vector<std::u16string>& components) {
    std::shared_ptr<RegKey> key = base;
    for (const std::u16string& part : components) {
        // A deleted key on the way ends the walk, even if it still has its subkeys map.
        if (key == nullptr || key->deleted) {
            return nullptr;
        }
        auto it = key->subkeys.find(Upcased(part));
        key = it == key->subkeys.end() ? nullptr : it->second;
    }
    // With no components, the base comes back unless it is null or deleted.
    return key != nullptr && !key->deleted ? key : nullptr;
}

std::shared_ptr<RegKey> CreateKeys(const std::shared_ptr<RegKey>& base,
                                   const std::vector<std::u16string>& components) {
    std::shared_ptr<RegKey> key = base;
    for (const std::u16string& part : components) {
        // With no components, the loop is skipped and the base comes back unchecked.
        if (key == nullptr || key->deleted) {
            return nullptr;
        }
        auto it = key->subkeys.find(Upcased(part));
        key = it == key->subkeys.end() ? AddChild(*key, part) : it->second;
    }
    return key;
}

const StoredValue* FindValue(const RegKey& key, std::u16string_view name) {
    for (const StoredValue& v : key.values) {
        if (EqualNoCase(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

// lastWrite moves even when the value is only replaced. A replaced value keeps its first-written
// name case and its position in values.
void SetValue(RegKey& key, std::u16string name, ULONG type, std::vector<uint8_t> data) {
    key.lastWrite = WriteTime();
    for (StoredValue& v : key.values) {
        if (EqualNoCase(v.name, name)) {
            v.type = type;
            v.data = std::move(data);
            return;
        }
    }
    key.values.push_back(StoredValue{std::move(name), type, std::move(data)});
}

bool DeleteValue(RegKey& key, std::u16string_view name) {
    auto it = std::find_if(key.values.begin(), key.values.end(),
                           [&](const StoredValue& v) { return EqualNoCase(v.name, name); });
    if (it == key.values.end()) {
        return false;
    }
    key.values.erase(it);
    // lastWrite moves only when a value was removed.
    key.lastWrite = WriteTime();
    return true;
}

void DeleteKey(const std::shared_ptr<RegKey>& key) {
    std::map<std::u16string, std::shared_ptr<RegKey>> children;
    // Swapping empties the key's map before recursing, and each child's parent is cleared first,
    // so a child does not erase itself from the map being iterated.
    children.swap(key->subkeys);
    for (auto& [name, child] : children) {
        child->parent = nullptr;
        DeleteKey(child);
    }
    key->values.clear();
    key->deleted = true;
    if (key->parent != nullptr) {
        RegKey* parent = key->parent;
        key->parent = nullptr;
        // The key is removed by its upper-cased name, the same form AddChild stored it under.
        parent->subkeys.erase(Upcased(key->name));
    }
}

// Components use their stored case. For example, "System" under "MACHINE" under the root gives
// "\Registry\MACHINE\System". A deleted, detached key gives "\Registry".
std::u16string FullPath(const RegKey& key) {
    if (key.parent == nullptr) {
        return u"\\Registry";
    }
    return FullPath(*key.parent) + u"\\" + key.name;
}

std::u16string DeviceKeyPath(RegistryState& state, PDEVICE_OBJECT device, bool driverKey) {
    std::lock_guard<std::mutex> lock(state.mu);
    auto it = state.deviceKeys.find(device);
    if (it != state.deviceKeys.end()) {
        // The pair holds the driver key first and the device key second.
        return driverKey ? it->second.first : it->second.second;
    }
    return driverKey ? u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                       u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000"
                     : u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_0000&PID_0000\\0\\"
                       u"Device Parameters";
}

}  // namespace ntsim::detail
