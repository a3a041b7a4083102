// Test- and host-side registry control: direct access to values, the .reg-style text file that keeps
// settings between runs of the command, and the processor description.
#include <cpuid.h>

#include <fstream>
#include <sstream>

#include "platform/nt/internal.h"
#include "platform/nt/registry_tree.h"

namespace ntsim {
namespace detail {
namespace {

// These prefixes serve both to read key lines and to write them in RegSave.
constexpr std::u16string_view kMachinePrefix = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view kUsersPrefix = u"HKEY_USERS";
constexpr std::u16string_view kCurrentUserPrefix = u"HKEY_CURRENT_USER";

// Looks up (or creates) the key at an NT path; null for a path outside "\Registry".
std::shared_ptr<RegKey> KeyAt(std::u16string_view path, bool create) {
    std::shared_ptr<RegKey> root;
    std::vector<std::u16string> components;
    if (!ParseAbsolute(Registry(), path, &root, &components)) {
        return nullptr;
    }
    return create ? CreateKeys(root, components) : FindKey(root, components);
}

// UTF-16 text plus a two-byte terminator, in host byte order. For example, "ab" gives 6 bytes.
std::vector<uint8_t> StringBytes(std::u16string_view text) {
    std::vector<uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

// NT path of a key line: "HKEY_LOCAL_MACHINE\X" -> "\Registry\Machine\X".
std::optional<std::u16string> KeyLinePath(std::u16string_view name) {
    auto starts = [&](std::u16string_view prefix) {
        return name.size() >= prefix.size() && EqualNoCase(name.substr(0, prefix.size()), prefix) &&
               (name.size() == prefix.size() || name[prefix.size()] == u'\\');
    };
    if (starts(kMachinePrefix)) {
        return u"\\Registry\\Machine" + std::u16string(name.substr(kMachinePrefix.size()));
    }
    if (starts(kUsersPrefix)) {
        return u"\\Registry\\User" + std::u16string(name.substr(kUsersPrefix.size()));
    }
    if (starts(kCurrentUserPrefix)) {
        return std::u16string(kCurrentUserRoot) + std::u16string(name.substr(kCurrentUserPrefix.size()));
    }
    if (!name.empty() && name[0] == u'\\') {
        return std::u16string(name);
    }
    return std::nullopt;
}

// Escapes backslash and double quote with a backslash, after converting to UTF-8. For example,
// a\b"c becomes "a\\b\"c". ReadQuoted undoes this.
std::string Quote(std::u16string_view text) {
    std::string out = "\"";
    for (char c : ToUtf8(text)) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Lowercase, two digits per byte, separated by commas. For example, {0x01, 0xAB} becomes "01,ab".
// Four chars hold two digits and the NUL.
std::string Hex(const std::vector<uint8_t>& data) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < data.size(); i++) {
        std::snprintf(byte, sizeof(byte), "%02x", data[i]);
        out += (i ? "," : "");
        out += byte;
    }
    return out;
}

// A REG_SZ whose bytes are exactly one terminated string round-trips as text.
bool PlainString(const StoredValue& v) {
    if (v.data.size() < 2 || v.data.size() % 2 != 0) {
        return false;
    }
    size_t chars = v.data.size() / 2;
    for (size_t i = 0; i < chars; i++) {
        char16_t c = (char16_t)(v.data[2 * i] | v.data[2 * i + 1] << 8);
        if ((c == 0) != (i == chars - 1)) {
            return false;
        }
    }
    return true;
}

// Each key writes its header, its values, then a blank line. Its subkeys follow depth-first, with
// paths built from the stored spellings. A key with no values still gets a header, so empty keys
// survive a reload.
void WriteKey(std::ostream& out, const RegKey& key, const std::u16string& fileName) {
    out << "[" << ToUtf8(fileName) << "]\n";
    for (const StoredValue& v : key.values) {
        // The unnamed default value is written as @, matching what ReadValueLine reads.
        out << (v.name.empty() ? std::string("@") : Quote(v.name)) << "=";
        // Only a REG_DWORD of exactly four bytes uses the dword form. A REG_SZ that is not one
        // plain string, and every other type, falls back to a hex or typed-hex dump.
        if (v.type == REG_DWORD && v.data.size() == 4) {
            uint32_t d;
            std::memcpy(&d, v.data.data(), 4);
            char text[16];
            std::snprintf(text, sizeof(text), "%08x", d);
            out << "dword:" << text << "\n";
        } else if (v.type == REG_SZ && PlainString(v)) {
            std::u16string s(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2 - 1);
            out << Quote(s) << "\n";
        } else if (v.type == REG_BINARY) {
            out << "hex:" << Hex(v.data) << "\n";
        } else {
            char type[16];
            std::snprintf(type, sizeof(type), "hex(%x):", v.type);
            out << type << Hex(v.data) << "\n";
        }
    }
    out << "\n";
    for (const auto& [upper, child] : key.subkeys) {
        WriteKey(out, *child, fileName + u"\\" + child->name);
    }
}

// Reads a quoted string at text[pos] (pos at the opening quote); pos ends after the closing quote.
bool ReadQuoted(const std::string& text, size_t& pos, std::string* out) {
    if (pos >= text.size() || text[pos] != '"') {
        return false;
    }
    for (pos++; pos < text.size(); pos++) {
        char c = text[pos];
        if (c == '"') {
            pos++;
            return true;
        }
        if (c == '\\' && pos + 1 < text.size()) {
            c = text[++pos];
        }
        *out += c;
    }
    return false;
}

// Commas, spaces and tabs are skipped before pairing digits, so "0a, ff" gives {0x0a, 0xff}. "1,2"
// joins to one byte, 0x12. An odd digit count fails. Empty text succeeds with no bytes.
bool ReadHexBytes(std::string_view text, std::vector<uint8_t>* out) {
    std::string digits;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            continue;
        }
        if (!std::isxdigit((unsigned char)c)) {
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        out->push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    }
    return true;
}

// One "name"=data line into the given key.
bool ReadValueLine(const std::string& line, const std::shared_ptr<RegKey>& key) {
    size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
        pos = 1;
    } else if (!ReadQuoted(line, pos, &name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') {
        return false;
    }
    std::string data = line.substr(pos + 1);
    std::u16string valueName = ntsim::ToU16(name);
    // "-" deletes the value, which is not an error even when the value is absent.
    if (data == "-") {
        DeleteValue(*key, valueName);
        return true;
    }
    if (!data.empty() && data[0] == '"') {
        size_t p = 0;
        std::string text;
        // The closing quote must end the line. Trailing text fails.
        if (!ReadQuoted(data, p, &text) || p != data.size()) {
            return false;
        }
        SetValue(*key, valueName, REG_SZ, StringBytes(ntsim::ToU16(text)));
        return true;
    }
    // One to eight hex digits, stored as a four-byte REG_DWORD.
    if (data.rfind("dword:", 0) == 0) {
        std::string digits = data.substr(6);
        if (digits.empty() || digits.size() > 8 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        uint32_t d = (uint32_t)std::stoul(digits, nullptr, 16);
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &d, 4);
        SetValue(*key, valueName, REG_DWORD, bytes);
        return true;
    }
    ULONG type = REG_BINARY;
    size_t colon = data.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string form = data.substr(0, colon);
    // hex(N): gives a numeric type in hex, while plain hex: gives REG_BINARY. Any other form
    // before the colon fails.
    if (form.rfind("hex(", 0) == 0 && form.back() == ')') {
        std::string digits = form.substr(4, form.size() - 5);
        if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        type = (ULONG)std::stoul(digits, nullptr, 16);
    } else if (form != "hex") {
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!ReadHexBytes(std::string_view(data).substr(colon + 1), &bytes)) {
        return false;
    }
    SetValue(*key, valueName, type, bytes);
    return true;
}

// The parse stops at the first bad line. Earlier lines stay applied, and the lock is taken per
// line rather than for the whole file.
bool ParseRegText(std::istream& in) {
    std::shared_ptr<RegKey> key;
    std::string line;
    std::string pending;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        size_t first = line.find_first_not_of(" \t");
        line = first == std::string::npos ? "" : line.substr(first);
        if (!pending.empty() || (!line.empty() && line.back() == '\\' && line[0] != '[')) {
            pending += line;
            if (!pending.empty() && pending.back() == '\\') {
                pending.pop_back();
                continue;
            }
            line.swap(pending);
            pending.clear();
        }
        if (line.empty() || line[0] == ';' || line.rfind("Windows Registry Editor", 0) == 0 ||
            line == "REGEDIT4") {
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                return false;
            }
            // "[-path]" deletes the key. A deleted key cannot be the root, since the root has no
            // parent. After a removal header, no key is current, so a value line there fails the
            // parse.
            bool remove = line.size() > 2 && line[1] == '-';
            auto path =
                KeyLinePath(ntsim::ToU16(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2))));
            if (!path) {
                return false;
            }
            std::lock_guard<std::mutex> lock(Registry().mu);
            if (remove) {
                if (auto doomed = KeyAt(*path, false); doomed && doomed->parent) {
                    DeleteKey(doomed);
                }
                key = nullptr;
            } else {
                key = KeyAt(*path, true);
                if (key == nullptr) {
                    return false;
                }
            }
            continue;
        }
        if (key == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> lock(Registry().mu);
        if (!ReadValueLine(line, key)) {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace detail

using detail::Registry;

// A path outside \Registry is silently ignored.
void RegCreateKey(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    detail::KeyAt(path, true);
}

bool RegKeyExists(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    return detail::KeyAt(path, false) != nullptr;
}

// A missing key and the root are left alone.
void RegDeleteKey(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto key = detail::KeyAt(path, false);
    if (key != nullptr && key->parent != nullptr) {
        detail::DeleteKey(key);
    }
}

// Missing keys along the path are created. A path outside \Registry is reported as kBadParameter
// and nothing is stored.
void RegSetValue(std::u16string_view path, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto key = detail::KeyAt(path, true);
    if (key == nullptr) {
        detail::Report(Check::kBadParameter, "RegSetValue outside \\Registry: " + ToUtf8(path));
        return;
    }
    detail::SetValue(*key, std::u16string(name), type, std::move(data));
}

void RegSetDword(std::u16string_view path, std::u16string_view name, uint32_t value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    RegSetValue(path, name, REG_DWORD, bytes);
}

void RegSetString(std::u16string_view path, std::u16string_view name, std::u16string_view value) {
    RegSetValue(path, name, REG_SZ, detail::StringBytes(value));
}

void RegSetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> data) {
    RegSetValue(path, name, REG_BINARY, std::move(data));
}

// Returns false when the key is missing, and otherwise DeleteValue's result.
bool RegDeleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto key = detail::KeyAt(path, false);
    return key != nullptr && detail::DeleteValue(*key, name);
}

// Type and data are copied under the lock, so the result does not depend on later changes.
std::optional<RegValue> RegGetValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    auto key = detail::KeyAt(path, false);
    const detail::StoredValue* v = key ? detail::FindValue(*key, name) : nullptr;
    if (v == nullptr) {
        return std::nullopt;
    }
    return RegValue{v->type, v->data};
}

// Returns a value only for a REG_DWORD of exactly four bytes.
std::optional<uint32_t> RegGetDword(std::u16string_view path, std::u16string_view name) {
    auto v = RegGetValue(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) {
        return std::nullopt;
    }
    uint32_t d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

// Every trailing NUL is dropped, and a final odd byte is ignored by the division.
std::optional<std::u16string> RegGetString(std::u16string_view path, std::u16string_view name) {
    auto v = RegGetValue(path, name);
    if (!v || v->type != REG_SZ) {
        return std::nullopt;
    }
    std::u16string s(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2);
    while (!s.empty() && s.back() == 0) {
        s.pop_back();
    }
    return s;
}

// Names come in their stored spelling, in the subkeys container's order. A missing key gives an
// empty list.
std::vector<std::u16string> RegSubkeys(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    std::vector<std::u16string> names;
    if (auto key = detail::KeyAt(path, false)) {
        for (auto& [upper, child] : key->subkeys) {
            names.push_back(child->name);
        }
    }
    return names;
}

std::vector<std::u16string> RegValueNames(std::u16string_view path) {
    std::lock_guard<std::mutex> lock(Registry().mu);
    std::vector<std::u16string> names;
    if (auto key = detail::KeyAt(path, false)) {
        for (const auto& v : key->values) {
            names.push_back(v.name);
        }
    }
    return names;
}

// Does the same as ResetRegistry.
void RegClear() {
    std::lock_guard<std::mutex> lock(Registry().mu);
    detail::ClearTree(Registry());
}

// The file is merged into the current tree, which is not cleared first. Binary mode leaves the CR
// characters for ParseRegText to strip.
bool RegLoad(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    return detail::ParseRegText(in);
}

// The header matches the one ParseRegText skips. The text is built under the lock, and the file is
// written after the lock is released.
bool RegSave(const std::filesystem::path& file) {
    std::ostringstream text;
    text << "Windows Registry Editor Version 5.00\n\n";
    {
        std::lock_guard<std::mutex> lock(Registry().mu);
        for (const auto& [upper, hive] : Registry().root->subkeys) {
            // A hive named MACHINE is written as HKEY_LOCAL_MACHINE, and every other hive as
            // HKEY_USERS. Only the hives' subkeys are written, each under its full prefixed path.
            bool machine = detail::EqualNoCase(hive->name, u"MACHINE");
            std::u16string name(machine ? detail::kMachinePrefix : detail::kUsersPrefix);
            for (const auto& [childUpper, child] : hive->subkeys) {
                detail::WriteKey(text, *child, name + u"\\" + child->name);
            }
        }
    }
    // Written beside the target and renamed, so an interrupted save never leaves half a file.
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !(out << text.str()) || !out.flush()) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    return !error;
}

// CPUID leaf 0 returns the vendor string in EBX, EDX, ECX order. Leaf 1 EAX holds stepping in bits
// 0-3, model in bits 4-7 and family in bits 8-11. For example, EAX 0x000906EA gives family 6,
// model 0x9E (158) and stepping 10. If a leaf is unavailable, its fields stay empty or zero.
void SeedProcessorDescription() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char vendor[13] = {};
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        std::memcpy(vendor, &b, 4);
        std::memcpy(vendor + 4, &d, 4);
        std::memcpy(vendor + 8, &c, 4);
    }
    unsigned family = 0, model = 0, stepping = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        family = (a >> 8) & 0xF;
        model = (a >> 4) & 0xF;
        stepping = a & 0xF;
        // The extended family is added only for family 15. The extended model is prepended for
        // family 6 and above.
        if (family == 0xF) {
            family += (a >> 20) & 0xFF;
        }
        if (family >= 6) {
            model |= ((a >> 16) & 0xF) << 4;
        }
    }
    // Any vendor other than AuthenticAMD is labelled Intel64.
    bool amd = std::string(vendor) == "AuthenticAMD";
    std::string identifier = detail::Printf("%s Family %u Model %u Stepping %u", amd ? "AMD64" : "Intel64",
                                            family, model, stepping);
    SeedProcessorDescription(ToU16(vendor), ToU16(identifier));
}

// Creates the processor key if needed, then sets both strings.
void SeedProcessorDescription(std::u16string_view vendorIdentifier, std::u16string_view identifier) {
    RegSetString(kProcessorKey, u"VendorIdentifier", vendorIdentifier);
    RegSetString(kProcessorKey, u"Identifier", identifier);
}

// The entry is stored under the bottom device of the stack, replacing any earlier one, so
// IoOpenDeviceRegistryKey finds it from any device in the stack.
void SetDeviceRegistryKeys(PDEVICE_OBJECT device, std::u16string_view driverKey,
                           std::u16string_view deviceKey) {
    device = detail::BottomOfStack(device);
    std::lock_guard<std::mutex> lock(Registry().mu);
    Registry().deviceKeys[device] = {std::u16string(driverKey), std::u16string(deviceKey)};
}

}  // namespace ntsim
