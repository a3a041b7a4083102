// The registry: an in-memory tree with case-insensitive key and value names, the Zw key routines, the
// Rtl registry helpers and IoOpenDeviceRegistryKey. The .reg-style text form lives in registry_file.cpp.
#include <algorithm>

#include "platform/nt/internal.h"
#include "platform/nt/registry_tree.h"

namespace ntsim::detail {
namespace {

// The state is created on the first call and never destroyed, so it outlives static destruction
// order. The function-local static initializer runs once even when the first calls race. ClearTree
// gives the fresh state its starting tree.
RegistryState& R() {
    static RegistryState* state = [] {
        auto* created = new RegistryState;
        ClearTree(*created);
        return created;
    }();
    return *state;
}

// The handle object holds a shared owner of the key. A key that is removed from the tree stays
// alive while handles to it exist. KeyFor then reports it through its deleted flag.
struct KeyHandle : HandleObject {
    std::shared_ptr<RegKey> key;
};

// Returns null both for a handle that does not exist and for a live handle of some other object
// type. KeyFor tells those two cases apart.
std::shared_ptr<RegKey> KeyFromHandle(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<KeyHandle>(LookupHandle(handle));
    return object ? object->key : nullptr;
}

// A key handle's key that still exists; STATUS_INVALID_HANDLE / STATUS_KEY_DELETED otherwise.
NTSTATUS KeyFor(HANDLE handle, std::shared_ptr<RegKey>* key) {
    *key = KeyFromHandle(handle);
    // A live handle that is not a key handle gives STATUS_OBJECT_TYPE_MISMATCH, not
    // STATUS_INVALID_HANDLE.
    if (*key == nullptr) {
        return LookupHandle(handle) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
    }
    // The key pointer is still filled in when the key was deleted, but callers stop on the status.
    return (*key)->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

// The base key and the remaining components an OBJECT_ATTRIBUTES names.
NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES attributes, std::shared_ptr<RegKey>* base,
                           std::vector<std::u16string>* components) {
    // With a null OBJECT_ATTRIBUTES, base and components are left untouched.
    if (attributes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name = ToU16(attributes->ObjectName);
    // A relative open starts at the key of RootDirectory. The name must then be relative, so a
    // leading backslash is a syntax error rather than a fresh absolute path.
    if (attributes->RootDirectory != nullptr) {
        NTSTATUS status = KeyFor(attributes->RootDirectory, base);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!name.empty() && name[0] == u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        *components = SplitPath(name);
        return STATUS_SUCCESS;
    }
    // Without a root, the whole name must be an absolute registry path. ParseAbsolute splits it
    // into its starting key and the components below that key.
    return ParseAbsolute(R(), name, base, components) ? STATUS_SUCCESS : STATUS_OBJECT_PATH_SYNTAX_BAD;
}

// Each call makes a new handle object. Two opens of the same key give distinct handles that share
// one RegKey.
HANDLE OpenHandle(std::shared_ptr<RegKey> key) {
    auto object = std::make_shared<KeyHandle>();
    object->key = std::move(key);
    return InsertHandle(object);
}

// Builds one KEY_VALUE_*_INFORMATION record; returns the status the Zw routines document.
NTSTATUS FillValueInformation(const StoredValue& value, const std::u16string& name,
                              KEY_VALUE_INFORMATION_CLASS type, PVOID buffer, ULONG length,
                              PULONG resultLength) {
    ULONG nameBytes = (ULONG)(name.size() * sizeof(WCHAR));
    ULONG dataBytes = (ULONG)value.data.size();
    ULONG fixed;
    ULONG full;
    std::vector<uint8_t> record;
    // Writes a ULONG in host byte order at a byte offset of the record. Offset 0, TitleIndex in
    // every layout here, is left zero.
    auto put32 = [&](size_t at, ULONG v) { std::memcpy(record.data() + at, &v, 4); };
    switch (type) {
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            full = fixed + nameBytes;
            record.assign(full, 0);
            put32(4, value.type);
            put32(8, nameBytes);
            std::memcpy(record.data() + fixed, name.data(), nameBytes);
            break;
        case KeyValueFullInformation: {
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // Data starts at the next multiple of 8 after the name. For example, with a 20-byte
            // fixed part and the 6-byte name "Foo", (26 + 7) & ~7 gives a data offset of 32.
            ULONG dataOffset = (fixed + nameBytes + 7) & ~7u;
            full = dataOffset + dataBytes;
            record.assign(full, 0);
            put32(4, value.type);
            put32(8, dataOffset);
            put32(12, dataBytes);
            put32(16, nameBytes);
            std::memcpy(record.data() + fixed, name.data(), nameBytes);
            std::copy(value.data.begin(), value.data.end(), record.begin() + dataOffset);
            break;
        }
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            full = fixed + dataBytes;
            record.assign(full, 0);
            put32(4, value.type);
            put32(8, dataBytes);
            std::copy(value.data.begin(), value.data.end(), record.begin() + fixed);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // The full size is reported even when the buffer is too small, so callers can size a second
    // try.
    if (resultLength != nullptr) {
        *resultLength = full;
    }
    // A buffer shorter than the fixed header gets nothing, which also covers a null buffer with
    // length 0. A buffer between the header and the full size gets a truncated copy plus
    // STATUS_BUFFER_OVERFLOW. For example, a partial record of 12 + 8 = 20 bytes copied into 16
    // bytes overflows.
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, record.data(), std::min(length, full));
    return length < full ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The optional flag is masked off before the switch, so optional and plain requests map alike.
// Every non-empty base ends in a backslash, ready to have the caller's relative path appended. An
// unknown selector yields the "?" sentinel, which RtlKey turns into STATUS_INVALID_PARAMETER.
std::u16string RelativeBase(ULONG relativeTo) {
    switch (relativeTo & ~(ULONG)RTL_REGISTRY_OPTIONAL) {
        case RTL_REGISTRY_ABSOLUTE:
            return u"";
        case RTL_REGISTRY_SERVICES:
            return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
        case RTL_REGISTRY_CONTROL:
            return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
        case RTL_REGISTRY_WINDOWS_NT:
            return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
        case RTL_REGISTRY_DEVICEMAP:
            return u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
        case RTL_REGISTRY_USER:
            return u"\\Registry\\User\\CurrentUser\\";
    }
    return u"?";
}

// The key an Rtl registry routine names, or a failure status.
NTSTATUS RtlKey(ULONG relativeTo, PCWSTR path, bool create, std::shared_ptr<RegKey>* key) {
    // With RTL_REGISTRY_HANDLE, the Path argument carries a key handle instead of a string.
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        return KeyFor(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), key);
    }
    std::u16string base = RelativeBase(relativeTo);
    if (base == u"?") {
        return STATUS_INVALID_PARAMETER;
    }
    // For example, RTL_REGISTRY_SERVICES with "MyDrv" yields
    // "\Registry\Machine\System\CurrentControlSet\Services\MyDrv". RTL_REGISTRY_ABSOLUTE uses Path
    // unchanged. This routine takes no lock, and every caller holds R().mu around it.
    std::u16string full = base + ToU16(path);
    std::shared_ptr<RegKey> root;
    std::vector<std::u16string> components;
    if (!ParseAbsolute(R(), full, &root, &components)) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    *key = create ? CreateKeys(root, components) : FindKey(root, components);
    return *key ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Stores a value for RTL_QUERY_REGISTRY_DIRECT the way the documented routine does.
NTSTATUS StoreDirect(PVOID destination, ULONG type, const uint8_t* data, ULONG length) {
    // String types go into a UNICODE_STRING. Trailing NUL characters are trimmed and one
    // terminator is added back. For example, 6 bytes "ab\0" give chars 3, trimmed to 2, so Length
    // is 4 and Buffer[2] is 0.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto* s = static_cast<PUNICODE_STRING>(destination);
        ULONG chars = length / sizeof(WCHAR);
        while (chars > 0 && data[(chars - 1) * 2] == 0 && data[(chars - 1) * 2 + 1] == 0) {
            chars--;
        }
        ULONG bytes = chars * sizeof(WCHAR);
        // Length and MaximumLength are USHORT, so the text plus its terminator must fit in 0xFFFF
        // bytes.
        if (bytes + sizeof(WCHAR) > 0xFFFF) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // A null Buffer asks for a paged-pool allocation sized exactly to the text. The caller
        // then owns that memory. A caller-supplied buffer must already have room for the text and
        // the terminator.
        if (s->Buffer == nullptr) {
            s->Buffer =
                static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRtlStringTag));
            if (s->Buffer == nullptr) {
                return STATUS_NO_MEMORY;
            }
            s->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
        } else if (bytes + sizeof(WCHAR) > s->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(s->Buffer, data, bytes);
        s->Buffer[chars] = 0;
        s->Length = (USHORT)bytes;
        return STATUS_SUCCESS;
    }
    // Data of four bytes or fewer, such as a DWORD, is copied straight over the destination.
    if (length <= sizeof(ULONG)) {
        std::memcpy(destination, data, length);
        return STATUS_SUCCESS;
    }
    // Larger data reads the destination's first LONG as a size. A negative size means the raw data
    // may fill -size bytes. A positive size means room for a length, a type, and then the data.
    LONG size;
    std::memcpy(&size, destination, sizeof(size));
    if (size < 0) {
        // The negation goes through int64_t, so a size of LONG_MIN cannot overflow.
        if ((ULONG) - (int64_t)size < length) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(destination, data, length);
        return STATUS_SUCCESS;
    }
    // For example, a size of 16 fits 8 bytes of data after the two ULONG headers, but not 9 bytes.
    if ((uint64_t)size < (uint64_t)length + 2 * sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<uint8_t*>(destination);
    std::memcpy(out, &length, sizeof(ULONG));
    std::memcpy(out + 4, &type, sizeof(ULONG));
    std::memcpy(out + 8, data, length);
    return STATUS_SUCCESS;
}

// The default data of a query-table entry, as a value.
StoredValue DefaultOf(const RTL_QUERY_REGISTRY_TABLE& entry) {
    StoredValue v;
    v.type = entry.DefaultType & 0x00FFFFFF;
    ULONG length = entry.DefaultLength;
    // A string default with DefaultLength 0 is measured including its terminator. For example,
    // "abc" becomes 8 bytes. Other types with length 0 give empty data.
    if (length == 0 && entry.DefaultData != nullptr && (v.type == REG_SZ || v.type == REG_EXPAND_SZ)) {
        length = (ULONG)((WideLength(static_cast<PCWSTR>(entry.DefaultData)) + 1) * sizeof(WCHAR));
    }
    if (entry.DefaultData != nullptr) {
        auto* d = static_cast<const uint8_t*>(entry.DefaultData);
        v.data.assign(d, d + length);
    }
    return v;
}

// Delivery order matters. First the optional type check, then DIRECT storage into EntryContext,
// then callback delivery. Any failing status from these is returned to the caller, which stops the
// table walk.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, const StoredValue& value,
                 PVOID context) {
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (expected != value.type) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
    }
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        return StoreDirect(entry.EntryContext, value.type, value.data.data(), (ULONG)value.data.size());
    }
    // The name gets its own NUL-terminated copy, because the callback receives a plain wide-string
    // pointer.
    std::u16string nameCopy = name + u'\0';
    std::vector<uint8_t> data = value.data;
    // The list is cut at its first empty string or at the end of the data. For example,
    // "a\0bc\0\0" makes two REG_SZ calls, with lengths 4 and 6. The first failing call stops the
    // rest. With NOEXPAND set, the list goes out whole as a single REG_MULTI_SZ call.
    if (value.type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        // One call per string of the list.
        std::u16string all(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        size_t start = 0;
        while (start < all.size() && all[start] != 0) {
            size_t end = all.find(u'\0', start);
            end = end == std::u16string::npos ? all.size() : end;
            std::u16string one = all.substr(start, end - start) + u'\0';
            NTSTATUS status = entry.QueryRoutine(WSTR(nameCopy.c_str()), REG_SZ, one.data(),
                                                 (ULONG)(one.size() * 2), context, entry.EntryContext);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    // The reported length excludes these two zero bytes.
    data.push_back(0);  // room for a terminator the routine may rely on
    data.push_back(0);
    return entry.QueryRoutine(WSTR(nameCopy.c_str()), value.type, data.data(), (ULONG)value.data.size(),
                              context, entry.EntryContext);
}

// A null key means a subkey that was not found. It is treated as a key with no values.
NTSTATUS QueryEntry(const RTL_QUERY_REGISTRY_TABLE& entry, const std::shared_ptr<RegKey>& key,
                    PVOID context) {
    bool required = entry.Flags & RTL_QUERY_REGISTRY_REQUIRED;
    if (entry.Name == nullptr) {  // every value of the key
        std::vector<StoredValue> values;
        {
            // The values are copied under the lock, and the lock is released before any callback
            // runs. Callbacks may therefore call back into the registry without deadlocking.
            std::lock_guard<std::mutex> lock(R().mu);
            if (key != nullptr) {
                values = key->values;
            }
        }
        if (values.empty() && required) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        for (const StoredValue& v : values) {
            NTSTATUS status = Deliver(entry, v.name, v, context);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    std::u16string name = ToU16(entry.Name);
    std::optional<StoredValue> value;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        if (key != nullptr) {
            if (const StoredValue* v = FindValue(*key, name)) {
                value = *v;
            }
        }
    }
    // A missing named value fails only when REQUIRED is set. A default type of REG_NONE then means
    // "deliver nothing". Otherwise the entry's default data is delivered in its place.
    if (!value) {
        if (required) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if ((entry.DefaultType & 0x00FFFFFF) == REG_NONE) {
            return STATUS_SUCCESS;
        }
        return Deliver(entry, name, DefaultOf(entry), context);
    }
    NTSTATUS status = Deliver(entry, name, *value, context);
    // DELETE removes only a value that was actually found and delivered, never a default. That
    // path is reached only with a non-null key.
    if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) {
        std::lock_guard<std::mutex> lock(R().mu);
        DeleteValue(*key, name);
    }
    return status;
}

}  // namespace

// Gives registry_file.cpp the same shared state and mutex.
RegistryState& Registry() {
    return R();
}

// Rebuilds the tree under the lock.
void ResetRegistry() {
    std::lock_guard<std::mutex> lock(R().mu);
    ClearTree(R());
}

}  // namespace ntsim::detail

using namespace ntsim::detail;
using ntsim::Check;

// Only the last component is created. Every level above it must already exist. A path with no
// components opens the base itself and reports REG_OPENED_EXISTING_KEY. The access mask, title
// index, class and options are accepted but not used.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG Disposition) {
    CheckPassive("ZwCreateKey");
    std::shared_ptr<RegKey> base;
    std::vector<std::u16string> components;
    NTSTATUS status = ResolveAttributes(ObjectAttributes, &base, &components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<RegKey> key;
    bool created = false;
    {
        // The find and the create happen under one lock, so two racing creators cannot both add
        // the key or both report REG_CREATED_NEW_KEY.
        std::lock_guard<std::mutex> lock(R().mu);
        if (components.empty()) {
            key = base;
        } else {
            std::vector<std::u16string> parentPath(components.begin(), components.end() - 1);
            std::shared_ptr<RegKey> parent = FindKey(base, parentPath);
            if (parent == nullptr) {
                return STATUS_OBJECT_NAME_NOT_FOUND;  // the real routine creates one level only
            }
            key = FindKey(parent, {components.back()});
            if (key == nullptr) {
                key = CreateKeys(parent, {components.back()});
                created = true;
            }
        }
    }
    if (Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *KeyHandle = OpenHandle(key);
    return STATUS_SUCCESS;
}

// Opening never creates. Every component must already exist.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES ObjectAttributes) {
    CheckPassive("ZwOpenKey");
    std::shared_ptr<RegKey> base;
    std::vector<std::u16string> components;
    NTSTATUS status = ResolveAttributes(ObjectAttributes, &base, &components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<RegKey> key;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        key = FindKey(base, components);
    }
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *KeyHandle = OpenHandle(key);
    return STATUS_SUCCESS;
}

// The value is copied under the lock so the record is built unlocked. The record carries the
// stored spelling of the name, which can differ in case from the name that was asked for.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    CheckPassive("ZwQueryValueKey");
    std::shared_ptr<RegKey> key;
    NTSTATUS status = KeyFor(KeyHandle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string name = ToU16(ValueName);
    StoredValue value;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        const StoredValue* found = FindValue(*key, name);
        if (found == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        value = *found;
    }
    return FillValueInformation(value, value.name, KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
}

// Null data is allowed only with size 0, which stores an empty value. The title index is ignored.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    CheckPassive("ZwSetValueKey");
    std::shared_ptr<RegKey> key;
    NTSTATUS status = KeyFor(KeyHandle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Data == nullptr && DataSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bytes = static_cast<const uint8_t*>(Data);
    // The lock is held until the value is stored, so the key cannot be cleared in between.
    std::lock_guard<std::mutex> lock(R().mu);
    SetValue(*key, ToU16(ValueName), Type, std::vector<uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}

// Only KeyBasicInformation is supported. Index counts through the subkeys container in its own
// iteration order, which std::next walks one step at a time.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    CheckPassive("ZwEnumerateKey");
    std::shared_ptr<RegKey> key;
    NTSTATUS status = KeyFor(KeyHandle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (KeyInformationClass != KeyBasicInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name;
    int64_t lastWrite;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        if (Index >= key->subkeys.size()) {
            return STATUS_NO_MORE_ENTRIES;
        }
        auto it = std::next(key->subkeys.begin(), Index);
        name = it->second->name;
        lastWrite = it->second->lastWrite;
    }
    ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    ULONG nameBytes = (ULONG)(name.size() * sizeof(WCHAR));
    ULONG full = fixed + nameBytes;
    if (ResultLength != nullptr) {
        *ResultLength = full;
    }
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::vector<uint8_t> record(full, 0);
    // Layout: LastWriteTime is at 0, TitleIndex at 8 (left zero), NameLength at 12, and Name at
    // the fixed offset. Buffer handling matches FillValueInformation: the size is reported first,
    // the header is required, and a short buffer gets a truncated copy plus overflow.
    std::memcpy(record.data(), &lastWrite, 8);
    std::memcpy(record.data() + 12, &nameBytes, 4);
    std::memcpy(record.data() + fixed, name.data(), nameBytes);
    std::memcpy(KeyInformation, record.data(), std::min(Length, full));
    return Length < full ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// A missing or bad top key counts as success when RTL_REGISTRY_OPTIONAL is set. In that case no
// table entry is processed.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID) {
    CheckPassive("RtlQueryRegistryValues");
    std::shared_ptr<RegKey> top;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        status = RtlKey(RelativeTo, Path, false, &top);
    }
    if (!NT_SUCCESS(status)) {
        return (RelativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : status;
    }
    std::shared_ptr<RegKey> current = top;
    // The table ends at the first entry whose QueryRoutine and Name are both null.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; entry++) {
        // TOPKEY or SUBKEY resets the current key to the top key. Without either, an entry keeps
        // using the key chosen by the most recent SUBKEY entry.
        if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
            current = top;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            {
                std::lock_guard<std::mutex> lock(R().mu);
                // The subkey name may hold several components below the top key. If it is missing
                // and not required, the current key is null, so later entries see no values.
                current = FindKey(top, SplitPath(ToU16(entry->Name)));
            }
            if (current == nullptr && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            // A SUBKEY entry only switches the current key, unless it also has a routine and
            // NOVALUE. In that case it falls through and the routine is called once.
            if (entry->QueryRoutine == nullptr || !(entry->Flags & RTL_QUERY_REGISTRY_NOVALUE)) {
                continue;
            }
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            if (entry->QueryRoutine != nullptr) {
                // NOVALUE calls the routine with REG_NONE, no data and length 0, without looking
                // at any value.
                status = entry->QueryRoutine(entry->Name, REG_NONE, nullptr, 0, Context, entry->EntryContext);
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
            continue;
        }
        if (!(entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && entry->QueryRoutine == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // DIRECT needs a named value and a destination, so it cannot be combined with enumerating
        // every value.
        if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) &&
            (entry->Name == nullptr || entry->EntryContext == nullptr)) {
            return STATUS_INVALID_PARAMETER;
        }
        status = QueryEntry(*entry, current, Context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The key must already exist; it is not created. The lock covers both the lookup and the store.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
    CheckPassive("RtlWriteRegistryValue");
    std::lock_guard<std::mutex> lock(R().mu);
    std::shared_ptr<RegKey> key;
    NTSTATUS status = RtlKey(RelativeTo, Path, false, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* bytes = static_cast<const uint8_t*>(ValueData);
    SetValue(*key, ToU16(ValueName), ValueType, std::vector<uint8_t>(bytes, bytes + ValueLength));
    return STATUS_SUCCESS;
}

// Returns STATUS_SUCCESS when the named key exists, or the lookup's failure status otherwise.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    CheckPassive("RtlCheckRegistryKey");
    std::lock_guard<std::mutex> lock(R().mu);
    std::shared_ptr<RegKey> key;
    return RtlKey(RelativeTo, Path, false, &key);
}

// Uses the same lookup as RtlCheckRegistryKey, but with create set.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    CheckPassive("RtlCreateRegistryKey");
    std::lock_guard<std::mutex> lock(R().mu);
    std::shared_ptr<RegKey> key;
    return RtlKey(RelativeTo, Path, true, &key);
}

// Only device and driver key types are accepted. The path comes from the bottom device of the
// stack, so every device in a stack maps to the same keys. SetDeviceRegistryKeys records its
// entries under that same bottom device.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK,
                                 PHANDLE DevInstRegKey) {
    CheckPassive("IoOpenDeviceRegistryKey");
    if (DeviceObject == nullptr || DevInstRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string path =
        DeviceKeyPath(R(), BottomOfStack(DeviceObject), DevInstKeyType == PLUGPLAY_REGKEY_DRIVER);
    std::shared_ptr<RegKey> key;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        std::shared_ptr<RegKey> root;
        std::vector<std::u16string> components;
        if (!ParseAbsolute(R(), path, &root, &components)) {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        // The key is created if missing, and each call returns a new handle.
        key = CreateKeys(root, components);
    }
    *DevInstRegKey = OpenHandle(key);
    return STATUS_SUCCESS;
}
