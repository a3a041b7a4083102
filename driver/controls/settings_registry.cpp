/*
 * Reads and writes DWORD and string values under the driver's Param key and under the per-product
 * keys SOFTWARE\<product name>\<subkey>. ProductKeyPath builds a path from the ProductName global
 * and a form table indexed by ProductKey, and the Product helpers combine that step with a read or
 * write. Reads go through RtlQueryRegistryValues with one required entry whose callback,
 * CopyValue, fills a ValueCopy, and a read counts only when that callback marks the value as
 * taken. Writes create a missing key and try once more.
 */
#include "driver/controls/settings_registry.h"

namespace {

struct ProductKeyForm {
    ULONG RelativeTo;
    const char16_t* Format;  // %S is the 8-bit product name
};

// Indexed by the ProductKey value. The static_assert below ties the row count to GoodFrame being
// the last key. Only the CONTROL row under RTL_REGISTRY_USER is relative to the current user, and
// every other row is absolute.
constexpr ProductKeyForm kProductKeyForms[] = {
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\CONTROL"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\CONTROLSAVE"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\VIDEOPROCAMP"},
    {.RelativeTo = RTL_REGISTRY_USER, .Format = u"SOFTWARE\\%S\\CONTROL"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\DEFAULT"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\BUFFER"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\SNAP"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\VENDORCOMMAND"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\GUID"},
    {.RelativeTo = RTL_REGISTRY_ABSOLUTE, .Format = u"\\Registry\\MACHINE\\SOFTWARE\\%S\\GoodFrame"},
};
static_assert(sizeof(kProductKeyForms) / sizeof(kProductKeyForms[0]) ==
              static_cast<ULONG>(ProductKey::GoodFrame) + 1);

// Where a query routine leaves one value.
struct ValueCopy {
    ULONG Kind;  // REG_DWORD or REG_SZ (which takes REG_EXPAND_SZ too)
    PVOID Out;
    ULONG OutBytes;
    ULONG Chars;  // a string's length without terminators
    // Set only when a value of the wanted kind was copied whole, so a wrong type or a truncated
    // string reads as a failure.
    bool Taken;
};

// Trailing terminators are dropped, then the text is cut at any embedded zero. For example, 12
// bytes holding "AB\0C\0\0" give 6 characters, then 4 after trimming, and 2 in the end.
ULONG StringChars(const WCHAR* Data, ULONG Bytes) {
    ULONG chars = Bytes / sizeof(WCHAR);
    while (chars > 0 && Data[chars - 1] == 0) {
        --chars;
    }
    for (ULONG i = 0; i < chars; ++i) {
        if (Data[i] == 0) {
            return i;
        }
    }
    return chars;
}

NTSTATUS CopyValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                   PVOID EntryContext) {
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(EntryContext);
    auto* copy = static_cast<ValueCopy*>(Context);
    // A DWORD must match exactly in type and in its 4-byte length. Anything else returns success
    // with Taken still false.
    if (copy->Kind == REG_DWORD) {
        if (ValueType == REG_DWORD && ValueLength == sizeof(ULONG)) {
            RtlCopyMemory(copy->Out, ValueData, sizeof(ULONG));
            copy->Taken = true;
        }
        return STATUS_SUCCESS;
    }
    // Every path returns STATUS_SUCCESS, so a type mismatch never fails the query itself, and the
    // caller decides from Taken.
    if (ValueType != REG_SZ && ValueType != REG_EXPAND_SZ) {
        return STATUS_SUCCESS;
    }
    const ULONG capacity = copy->OutBytes / sizeof(WCHAR);
    const ULONG chars = StringChars(static_cast<const WCHAR*>(ValueData), ValueLength);
    // ReadRegistryString guarantees a capacity of at least 1. For example, with capacity 16 and a
    // 20-character string, 15 characters are kept, Chars reports 20 and Taken stays false.
    const ULONG kept = chars < capacity ? chars : capacity - 1;
    auto* out = static_cast<PWSTR>(copy->Out);
    RtlCopyMemory(out, ValueData, kept * sizeof(WCHAR));
    out[kept] = 0;
    copy->Chars = chars;
    copy->Taken = chars == kept;
    return STATUS_SUCCESS;
}

bool QueryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, ValueCopy* Copy) {
    PAGED_CODE();
    // The second entry stays zeroed and ends the query table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = CopyValue;
    // REQUIRED turns a missing value into a failing status. NOEXPAND passes REG_EXPAND_SZ data as
    // stored, without expanding it.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(Name);
    const NTSTATUS status = RtlQueryRegistryValues(RelativeTo, Path, table, Copy, nullptr);
    return NT_SUCCESS(status) && Copy->Taken;
}

}  // namespace

void ParamKeyPath(WCHAR (&Path)[kParamKeyPathChars]) {
    PAGED_CODE();
    constexpr char16_t kParam[] = u"\\Param";
    static_assert(kParamKeyPathChars ==
                  kSavedRegistryPathBytes / sizeof(WCHAR) + sizeof(kParam) / sizeof(kParam[0]));
    // The saved service path is clamped to the buffer. For example, a 100-byte path gives 50
    // characters, and "\Param" follows with its terminator.
    ULONG serviceChars = SavedRegistryPath.Length / sizeof(WCHAR);
    if (serviceChars > kSavedRegistryPathBytes / sizeof(WCHAR)) {
        serviceChars = kSavedRegistryPathBytes / sizeof(WCHAR);
    }
    RtlCopyMemory(Path, SavedRegistryPath.Buffer, serviceChars * sizeof(WCHAR));
    RtlCopyMemory(Path + serviceChars, kParam, sizeof(kParam));
}

bool ProductKeyPath(ProductKey Key, PWSTR Buffer, ULONG BufferBytes, PULONG RelativeTo) {
    PAGED_CODE();
    const ULONG index = static_cast<ULONG>(Key);
    // A name with a backslash would reach keys that are not the product's.
    if (ProductName[0] == 0 || index >= sizeof(kProductKeyForms) / sizeof(kProductKeyForms[0])) {
        return false;
    }
    // The scan is bounded by the buffer size, for the case where the name has no terminator.
    for (ULONG i = 0; i < kProductNameBytes && ProductName[i] != 0; ++i) {
        if (ProductName[i] == '\\') {
            return false;
        }
    }
    const ProductKeyForm& form = kProductKeyForms[index];
    // A path too long for the buffer makes RtlStringCbPrintfW fail, and *RelativeTo is then left
    // unset.
    if (!NT_SUCCESS(RtlStringCbPrintfW(Buffer, BufferBytes, form.Format, ProductName))) {
        return false;
    }
    *RelativeTo = form.RelativeTo;
    return true;
}

bool ReadRegistryDword(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, PULONG Value) {
    PAGED_CODE();
    ULONG value = 0;
    ValueCopy copy = {
        .Kind = REG_DWORD, .Out = &value, .OutBytes = sizeof(value), .Chars = 0, .Taken = false};
    // The read goes into a local first, so *Value changes only on success, which callers rely on
    // to keep their defaults.
    if (!QueryValue(RelativeTo, Path, Name, &copy)) {
        return false;
    }
    *Value = value;
    return true;
}

bool ReadRegistryString(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, PWSTR Buffer, ULONG BufferChars,
                        PULONG Chars) {
    PAGED_CODE();
    if (BufferChars == 0) {
        return false;
    }
    Buffer[0] = 0;
    ValueCopy copy = {.Kind = REG_SZ,
                      .Out = Buffer,
                      .OutBytes = BufferChars * static_cast<ULONG>(sizeof(WCHAR)),
                      .Chars = 0,
                      .Taken = false};
    const bool read = QueryValue(RelativeTo, Path, Name, &copy);
    // Chars is reported even when the read fails for truncation, which lets a caller tell an
    // overlong string from a missing one.
    if (Chars != nullptr) {
        *Chars = copy.Chars;
    }
    return read;
}

bool WriteRegistryDword(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, ULONG Value) {
    PAGED_CODE();
    NTSTATUS status = RtlWriteRegistryValue(RelativeTo, Path, Name, REG_DWORD, &Value, sizeof(Value));
    // Only a missing key gets one attempt at creating it and writing again. Any other failure is
    // returned as it is.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND &&
        NT_SUCCESS(RtlCreateRegistryKey(RelativeTo, const_cast<PWSTR>(Path)))) {
        status = RtlWriteRegistryValue(RelativeTo, Path, Name, REG_DWORD, &Value, sizeof(Value));
    }
    return NT_SUCCESS(status);
}

bool ReadProductDword(ProductKey Key, PCWSTR Name, PULONG Value) {
    PAGED_CODE();
    WCHAR path[kKeyPathChars];
    ULONG relativeTo = 0;
    // Gives false without touching Value when there is no product name or the path cannot be
    // built.
    return ProductKeyPath(Key, path, sizeof(path), &relativeTo) &&
           ReadRegistryDword(relativeTo, path, Name, Value);
}

bool WriteProductDword(ProductKey Key, PCWSTR Name, ULONG Value) {
    PAGED_CODE();
    WCHAR path[kKeyPathChars];
    ULONG relativeTo = 0;
    return ProductKeyPath(Key, path, sizeof(path), &relativeTo) &&
           WriteRegistryDword(relativeTo, path, Name, Value);
}
