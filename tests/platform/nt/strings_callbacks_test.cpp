// Counted strings and the formatter, debug output, callback objects and the OS level.
#include <cstring>
#include <string>

#include "platform/nt/standin_gtest.h"

namespace {

class Strings : public ntsim::StandinTest {};

// Length counts bytes, not characters, so it is divided by sizeof(WCHAR); the buffer needs no
// terminator because the count bounds the copy.
std::u16string Text(const UNICODE_STRING& s) {
    return std::u16string(reinterpret_cast<const char16_t*>(s.Buffer), s.Length / sizeof(WCHAR));
}

TEST_F(Strings, UnicodeStringPrintfBuildsParamPathsAndReportsOverflow) {
    UNICODE_STRING service =
        RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tovacam");
    WCHAR buffer[80];
    // Length starts at 0 and MaximumLength is 160 bytes (80 WCHARs), enough for the 65-character
    // path and the 75-character second result.
    UNICODE_STRING path{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&path, u"%wZ\\Param", &service), STATUS_SUCCESS);
    EXPECT_EQ(Text(path), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tovacam\\Param");
    // %S takes the narrow "Zaza" into the wide output, %04X gives 0xa34e as "A34E", and %-3d pads
    // 7 on the right to "7  ".
    EXPECT_EQ(RtlUnicodeStringPrintf(&path, u"%s\\%S\\%04X|%-3d|%c", service.Buffer, "Zaza", 0xa34e, 7, u'x'),
              STATUS_SUCCESS);
    EXPECT_EQ(Text(path),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tovacam\\Zaza\\A34E|7  |x");
    WCHAR tiny[6];
    // tiny holds 6 WCHARs (12 bytes), so the output is cut to the first 6 characters and the
    // overflow is still reported; a counted string needs no terminator slot.
    UNICODE_STRING cut{0, sizeof(tiny), tiny};
    EXPECT_EQ(RtlUnicodeStringPrintf(&cut, u"%s\\Param", service.Buffer), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(cut), u"\\Regis");
}

TEST_F(Strings, NarrowFormsAndLongValues) {
    char out[32];
    // 'l' is 32 bits as on the platform; I64 and ll are 64.
    EXPECT_EQ(RtlStringCbPrintfA(out, sizeof(out), "%lu %ld %I64x %S", (ULONG)4000000000u, (LONG)-5,
                                 0x123456789abcULL, WSTR(u"wide")),
              STATUS_SUCCESS);
    EXPECT_STREQ(out, "4000000000 -5 123456789abc wide");
    // An 8-byte buffer keeps 7 characters plus the terminator, so "0123456" remains.
    EXPECT_EQ(RtlStringCbPrintfA(out, 8, "%s", "0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(RtlStringCbCopyA(out, sizeof(out), "Zaza"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatA(out, sizeof(out), "Cam"), STATUS_SUCCESS);
    EXPECT_STREQ(out, "ZazaCam");
    size_t length;
    // out holds the 7-character "ZazaCam", so no terminator lies within the 4-byte limit and the
    // length is refused.
    EXPECT_EQ(RtlStringCbLengthA(out, 4, &length), STATUS_INVALID_PARAMETER);
}

TEST_F(Strings, AppendCompareAndConvert) {
    WCHAR buffer[16];
    // 16 WCHARs: "Auto" (4) plus "Exposal" (7) fit as 11 characters, but adding "TooLongNow" would
    // need 21, so that append fails and leaves the text unchanged.
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"Auto"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"Exposal"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"TooLongNow"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(s), u"AutoExposal");
    UNICODE_STRING other = RTL_CONSTANT_STRING(u"AUTOexposal");
    EXPECT_NE(RtlCompareUnicodeString(&s, &other, FALSE), 0);
    EXPECT_EQ(RtlCompareUnicodeString(&s, &other, TRUE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&s, &other, TRUE));

    ANSI_STRING ansi;
    // TRUE makes the call allocate the ANSI buffer, which must be freed before the leak check
    // passes.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &s, TRUE), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(ansi.Buffer), "AutoExposal");
    RtlFreeAnsiString(&ansi);
    EXPECT_TRUE(ntsim::CheckNoLeaks());

    UNICODE_STRING number = RTL_CONSTANT_STRING(u"0x1F");
    ULONG value = 0;
    // Base 0 lets the "0x" prefix choose hexadecimal, so "0x1F" gives 31.
    EXPECT_EQ(RtlUnicodeStringToInteger(&number, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 31u);
}

TEST_F(Strings, DebugPrintGoesToTheLog) {
    DbgPrint("Tovacam: %s %d\n", "frames", 30);
    EXPECT_EQ(ntsim::DebugLog(), "Tovacam: frames 30\n");
}

struct Seen {
    int calls = 0;
    PVOID argument1 = nullptr;
    PVOID argument2 = nullptr;
};

// context is the &seen given at registration; the last call's arguments overwrite the earlier
// ones.
void OnPowerState(PVOID context, PVOID argument1, PVOID argument2) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls++;
    seen->argument1 = argument1;
    seen->argument2 = argument2;
}

TEST_F(Strings, PowerStateCallbackObject) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Callback\\PowerState");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // TRUE creates the object when the name is not yet known.
    ASSERT_EQ(ExCreateCallback(&object, &attributes, TRUE, FALSE), STATUS_SUCCESS);
    Seen seen;
    PVOID registration = ExRegisterCallback(object, OnPowerState, &seen);
    ASSERT_NE(registration, nullptr);
    // The lookup ignores case, so the lowercase name still reaches the registered routine.
    EXPECT_TRUE(ntsim::NotifyCallback(u"\\callback\\powerstate", (PVOID)PO_CB_SYSTEM_STATE_LOCK, (PVOID)0));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argument1, (PVOID)PO_CB_SYSTEM_STATE_LOCK);
    ExUnregisterCallback(registration);
    ObDereferenceObject(object);
    // After unregistering, notifying the same name no longer calls OnPowerState, so calls stays at
    // 1.
    ntsim::NotifyCallback(u"\\Callback\\PowerState", nullptr, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(ntsim::CallbackRegistrationCount(u"\\Callback\\PowerState"), 0u);

    UNICODE_STRING own = RTL_CONSTANT_STRING(u"\\Callback\\Single");
    attributes.ObjectName = &own;
    // With Create FALSE, a name that does not exist yet is not found.
    EXPECT_EQ(ExCreateCallback(&object, &attributes, FALSE, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(ExCreateCallback(&object, &attributes, TRUE, FALSE), STATUS_SUCCESS);
    PVOID first = ExRegisterCallback(object, OnPowerState, &seen);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(ExRegisterCallback(object, OnPowerState, &seen), nullptr);  // one registration allowed
    ExUnregisterCallback(first);
    ObDereferenceObject(object);

    ntsim::FailCallbackCreation(true);
    attributes.ObjectName = &name;
    EXPECT_EQ(ExCreateCallback(&object, &attributes, TRUE, FALSE), STATUS_INSUFFICIENT_RESOURCES);
}

class OsLevel : public ntsim::StandinTest {
protected:
    ntsim::Options StandinOptions() const override {
        ntsim::Options options;
        options.wdmMajor = 1;
        options.wdmMinor = 0x30;
        return options;
    }
};

TEST_F(OsLevel, WdmVersionFollowsTheConfiguredLevel) {
    // A request is available only when its major is below the configured one, or equal with a
    // minor no higher; 6.0 and 1.0x31 fail, 1.0x30 and 1.0x05 pass.
    EXPECT_FALSE(IoIsWdmVersionAvailable(6, 0));
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x31));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x30));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x05));
    // After Reset the configured 1.0x30 limit no longer applies, so 6.0 is reported available.
    ntsim::Reset();
    EXPECT_TRUE(IoIsWdmVersionAvailable(6, 0));
}

}  // namespace
