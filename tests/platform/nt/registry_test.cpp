// The registry through the Zw and Rtl routines, and its text file.
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fstream>

#include "platform/nt/standin_gtest.h"

namespace {

using ntsim::Check;
using ntsim::ExpectViolation;

// Most tests use this key. It is absent until something writes to it, as
// RtlWriteNeedsAnExistingKey checks.
constexpr char16_t kSoftware[] = u"\\Registry\\Machine\\Software\\Zaza\\CONTROL";

class Registry : public ntsim::StandinTest {
protected:
    // Opens with KEY_READ, or creates with KEY_ALL_ACCESS when `create` is set. Any failure status
    // becomes nullptr, so tests compare only the handle.
    HANDLE Open(const char16_t* path, bool create = false) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        // There is no root directory handle, so the name must be a full \Registry path.
        // OBJ_CASE_INSENSITIVE makes the lookup ignore case.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        HANDLE key = nullptr;
        NTSTATUS status = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                                 : ZwOpenKey(&key, KEY_READ, &attributes);
        return NT_SUCCESS(status) ? key : nullptr;
    }
};

TEST_F(Registry, NamesCompareWithoutRegardToCase) {
    ntsim::RegSetDword(kSoftware, u"ApplyRegistryValues", 1);
    // Every path component is spelled in a different case from the one that was written.
    HANDLE key = Open(u"\\REGISTRY\\machine\\SOFTWARE\\zaza\\control");
    ASSERT_NE(key, nullptr);
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"applyregistryVALUES");
    UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
    EXPECT_EQ(info->DataLength, 4u);
    // The partial-information header (TitleIndex, Type, DataLength) takes 12 bytes before the
    // data, so a 4-byte DWORD reports a length of 12 + 4 = 16.
    EXPECT_EQ(length, 16u);
    // Writing under another spelling replaces the value instead of adding one.
    ULONG two = 2;
    ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_DWORD, &two, 4), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::RegValueNames(kSoftware).size(), 1u);
    EXPECT_EQ(ntsim::RegGetDword(kSoftware, u"APPLYREGISTRYVALUES"), 2u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // OpenHandleCount drops to zero once the only handle is closed.
    EXPECT_EQ(ntsim::OpenHandleCount(), 0u);
}

TEST_F(Registry, QueryValueReportsShortBuffersAsDocumented) {
    // "Zaza Cam" is 8 UTF-16 characters plus a terminator, 9 × 2 = 18 bytes. The full result is
    // the 12-byte header plus 18, which is 30.
    ntsim::RegSetString(kSoftware, u"ProductName", u"Zaza Cam");  // 18 bytes with the terminator
    HANDLE key = Open(kSoftware);
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"ProductName");
    // 4 is too short for the header, giving STATUS_BUFFER_TOO_SMALL. At 12 and 20 the header fits
    // but not all 18 data bytes, giving STATUS_BUFFER_OVERFLOW. At 30 everything fits.
    struct Case {
        ULONG length;
        NTSTATUS status;
    } cases[] = {{4, STATUS_BUFFER_TOO_SMALL},
                 {12, STATUS_BUFFER_OVERFLOW},
                 {20, STATUS_BUFFER_OVERFLOW},
                 {30, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        UCHAR buffer[64];
        // Filling with 0xEE lets the check below catch any byte written at index `c.length`, just
        // past the allowed buffer.
        std::memset(buffer, 0xEE, sizeof(buffer));
        ULONG result = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &value, KeyValuePartialInformation, buffer, c.length, &result),
                  c.status)
            << c.length;
        // Whatever the status, the result length reports the full 30 bytes needed.
        EXPECT_EQ(result, 30u);
        EXPECT_EQ(buffer[c.length], 0xEE) << "wrote past the buffer of " << c.length;
    }
    UNICODE_STRING missing = RTL_CONSTANT_STRING(u"Missing");
    ULONG result;
    UCHAR buffer[64];
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, 64, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(Registry, CreateKeyMakesOneLevelOnly) {
    // Creating two levels down fails while the middle key is missing. After the parent is created,
    // the same call succeeds.
    EXPECT_EQ(Open(u"\\Registry\\Machine\\Software\\New\\Deeper", true), nullptr);
    HANDLE parent = Open(u"\\Registry\\Machine\\Software\\New", true);
    ASSERT_NE(parent, nullptr);
    HANDLE child = Open(u"\\Registry\\Machine\\Software\\New\\Deeper", true);
    ASSERT_NE(child, nullptr);
    ULONG index = 0, length;
    UCHAR buffer[64];
    // Index 0 returns the only subkey. NameLength is in bytes and is halved for the char16_t
    // count. Index 1 is past the end.
    EXPECT_EQ(ZwEnumerateKey(parent, index, KeyBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(info->Name), info->NameLength / 2), u"Deeper");
    EXPECT_EQ(ZwEnumerateKey(parent, 1, KeyBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_NO_MORE_ENTRIES);
    ZwClose(child);
    ZwClose(parent);
}

TEST_F(Registry, RtlQueryRegistryValuesDirect) {
    // Values go under ntsim::kDriverServiceKey plus \Param. The queries below reach that key
    // through RTL_REGISTRY_SERVICES and the relative path Tovacam\Param.
    ntsim::RegSetDword(ntsim::kDriverServiceKey + std::u16string(u"\\Param"), u"EnableSS", 1);
    ntsim::RegSetString(ntsim::kDriverServiceKey + std::u16string(u"\\Param"), u"ZazaIniFile",
                        u"\\ZAZA_09.ini");
    // The starting values show the rules: `missing` keeps 7 when the value is absent and no
    // default is given, and `defaulted` takes 42 from the REG_DWORD default entry.
    ULONG enable = 0, missing = 7, fallback = 42, defaulted = 0;
    // A target string with a null Buffer makes the query allocate storage, which
    // RtlFreeUnicodeString releases. `fixed` brings its own 4-character, 8-byte buffer.
    UNICODE_STRING allocated{}, fixed;
    WCHAR small[4];
    fixed.Buffer = small;
    fixed.Length = 0;
    fixed.MaximumLength = sizeof(small);
    // Names match without regard to case, so "enabless" finds EnableSS. The empty entry ends the
    // table.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, WSTR(u"enabless"), &enable, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, WSTR(u"Missing"), &missing, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, WSTR(u"AlsoMissing"), &defaulted, REG_DWORD, &fallback, 4},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, WSTR(u"ZazaIniFile"), &allocated, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Tovacam\\Param", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(enable, 1u);
    EXPECT_EQ(missing, 7u);  // untouched
    EXPECT_EQ(defaulted, 42u);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(allocated.Buffer), allocated.Length / 2),
              u"\\ZAZA_09.ini");
    RtlFreeUnicodeString(&allocated);

    // The stored path is 12 characters plus a terminator, 26 bytes, which does not fit in
    // `fixed`'s 8 bytes, so the call fails.
    RTL_QUERY_REGISTRY_TABLE tooSmall[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, WSTR(u"ZazaIniFile"), &fixed, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Tovacam\\Param", tooSmall, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
    // With RTL_QUERY_REGISTRY_REQUIRED, a single absent value fails the whole call.
    RTL_QUERY_REGISTRY_TABLE required[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, WSTR(u"Missing"), &missing,
         REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Tovacam\\Param", required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A missing key fails the call even though the table has default entries.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Nowhere", table, nullptr,
                                     nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // After RtlFreeUnicodeString, nothing the queries allocated may still be outstanding.
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

TEST_F(Registry, RtlWriteNeedsAnExistingKey) {
    ULONG one = 1;
    // Writing a value does not create its key. The key has to be made with RtlCreateRegistryKey
    // first.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSoftware, u"Flag", REG_DWORD, &one, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, WSTR(kSoftware)), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, WSTR(kSoftware)), STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSoftware, u"Flag", REG_DWORD, &one, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(ntsim::RegGetDword(kSoftware, u"flag"), 1u);
    // RTL_REGISTRY_USER with an empty path writes directly under ntsim::kCurrentUserRoot.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_USER, u"", u"HwSnapSaveOK", REG_DWORD, &one, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(ntsim::RegGetDword(ntsim::kCurrentUserRoot, u"HwSnapSaveOK"), 1u);
}

TEST_F(Registry, ZwRoutinesAtRaisedIrqlAreReported) {
    // Only the single RtlCheckRegistryKey call runs at DISPATCH_LEVEL, and it must produce exactly
    // one paged-code report.
    ExpectViolation expect(Check::kPagedCodeAtRaisedIrql);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, WSTR(kSoftware));
    KeLowerIrql(old);
    EXPECT_EQ(expect.Count(), 1u);
}

TEST_F(Registry, SaveAndLoadRoundTrip) {
    // The process id in the file name keeps concurrently running test processes from sharing a
    // file.
    auto file = std::filesystem::temp_directory_path() / ("ntsim_reg_" + std::to_string(::getpid()) + ".reg");
    ntsim::RegSetDword(kSoftware, u"Brightness", 0x80);
    // The name contains quotes, and the data contains backslashes and a non-ASCII character, so
    // both must survive the text format.
    ntsim::RegSetString(kSoftware, u"Path \"quoted\"", u"C:\\Program Files\\Zaza é");
    ntsim::RegSetBinary(kSoftware, u"Blob", {0, 1, 0xFF});
    // The empty name is the key's default value. It is stored as raw REG_QWORD bytes.
    ntsim::RegSetValue(kSoftware, u"", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    ntsim::RegSetString(ntsim::kCurrentUserRoot + std::u16string(u"\\Software\\Zaza"), u"PowerLine", u"60");
    // A key with no values must also survive the round trip.
    ntsim::RegCreateKey(u"\\Registry\\Machine\\Software\\Empty");
    ASSERT_TRUE(ntsim::RegSave(file));
    // Clearing the store ensures that everything checked after the load came from the file.
    ntsim::RegClear();
    EXPECT_FALSE(ntsim::RegKeyExists(kSoftware));
    ASSERT_TRUE(ntsim::RegLoad(file));
    EXPECT_EQ(ntsim::RegGetDword(kSoftware, u"brightness"), 0x80u);
    EXPECT_EQ(ntsim::RegGetString(kSoftware, u"Path \"quoted\""), u"C:\\Program Files\\Zaza é");
    EXPECT_EQ(ntsim::RegGetValue(kSoftware, u"Blob")->data, (std::vector<uint8_t>{0, 1, 0xFF}));
    EXPECT_EQ(ntsim::RegGetValue(kSoftware, u"")->type, (ULONG)REG_QWORD);
    EXPECT_EQ(
        ntsim::RegGetString(ntsim::kCurrentUserRoot + std::u16string(u"\\Software\\Zaza"), u"PowerLine"),
        u"60");
    EXPECT_TRUE(ntsim::RegKeyExists(u"\\Registry\\Machine\\Software\\Empty"));

    // HKEY_LOCAL_MACHINE in the file maps to \Registry\Machine. The "B" line has an unrecognized
    // data type.
    std::ofstream(file) << "[HKEY_LOCAL_MACHINE\\Software\\X]\n\"A\"=dword:1\n\"B\"=nonsense\n";
    EXPECT_FALSE(ntsim::RegLoad(file));
    EXPECT_EQ(ntsim::RegGetDword(u"\\Registry\\Machine\\Software\\X", u"A"),
              1u);  // lines before the error stay
    std::filesystem::remove(file);
}

TEST_F(Registry, ProcessorDescriptionAndDeviceKeys) {
    // With explicit strings the seeded vendor reads back unchanged. With no arguments, only the
    // vendor's 12-character length and "Family" in the identifier are checked.
    ntsim::SeedProcessorDescription(u"GenuineIntel", u"Intel64 Family 6 Model 158 Stepping 10");
    EXPECT_EQ(ntsim::RegGetString(ntsim::kProcessorKey, u"VendorIdentifier"), u"GenuineIntel");
    ntsim::SeedProcessorDescription();
    auto vendor = ntsim::RegGetString(ntsim::kProcessorKey, u"VendorIdentifier");
    ASSERT_TRUE(vendor.has_value());
    EXPECT_EQ(vendor->size(), 12u);
    EXPECT_NE(ntsim::RegGetString(ntsim::kProcessorKey, u"Identifier")->find(u"Family"),
              std::u16string::npos);

    PDRIVER_OBJECT driver = ntsim::CreateDriverObject(u"\\Driver\\Bus");
    PDEVICE_OBJECT pdo, fdo;
    // Two devices of one driver, with `fdo` attached on top of `pdo`.
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    IoAttachDeviceToDeviceStack(fdo, pdo);
    // The keys are registered for the PDO, but the open below goes through the FDO. The test
    // expects it to reach the PDO's driver key.
    ntsim::SetDeviceRegistryKeys(pdo, u"\\Registry\\Machine\\Drv", u"\\Registry\\Machine\\Dev");
    HANDLE key;
    ASSERT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"FrameRate");
    ULONG rate = 30;
    // The value written through this handle must appear under \Registry\Machine\Drv.
    ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, 4);
    ZwClose(key);
    EXPECT_EQ(ntsim::RegGetDword(u"\\Registry\\Machine\\Drv", u"FrameRate"), 30u);
}

}  // namespace
