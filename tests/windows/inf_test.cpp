// The driver package's INF: sound as the installer reads it, and in step with what the driver and the
// virtual camera expect (hardware id, service, the Param key and the product keys).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host/camera_host.h"
#include "platform/nt/standin.h"
#include "virtualcam/profile.h"
#include "windows/inf_checker.h"

namespace windows_build {
namespace {

// Each UTF-16 code unit is converted to one char, so only plain ASCII text is sure to come through
// unchanged.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The path is built from the compile-time TOVA_SOURCE_DIR. If the file cannot be opened, nothing
// is read and ParseInf gets an empty string; each test then fails on a missing section rather than
// on a read error.
Inf PackageInf() {
    std::ifstream in(std::string(TOVA_SOURCE_DIR) + "/windows/tovacam.inf");
    std::stringstream text;
    text << in.rdbuf();
    return ParseInf(text.str());
}

// Puts one problem on each line so that a failed expectation prints every error the checker found.
std::string Joined(const std::vector<std::string>& errors) {
    std::string all;
    for (const std::string& e : errors) {
        all += e + "\n";
    }
    return all;
}

// The registry entries of one AddReg section, keyed "subkey\value" and holding the expanded data.
std::map<std::string, std::string> RegistryEntries(const Inf& inf, const std::string& section) {
    std::map<std::string, std::string> values;
    for (const InfEntry& e : *inf.Section(section)) {
        if (e.Fields.size() >= 5) {
            // Entries with fewer than five fields are skipped. Field 0 (root) and field 3 (flags)
            // are ignored. For example, "HKR,Param,EnableSS,0x00010001,0" gives the key
            // "Param\EnableSS" with data "0". A later entry with the same subkey and value name
            // overwrites an earlier one.
            values[inf.Expand(e.Fields[1]) + "\\" + e.Fields[2]] = inf.Expand(e.Fields[4]);
        }
    }
    return values;
}

TEST(DriverPackageInf, PassesTheSyntaxCheck) {
    const Inf inf = PackageInf();
    ASSERT_NE(inf.Section("Version"), nullptr) << "windows/tovacam.inf not read";
    // The comparison is against an empty vector so a failure shows every problem through Joined.
    // This runs the checker a second time just to build that message.
    EXPECT_EQ(CheckInf(inf), std::vector<std::string>{}) << Joined(CheckInf(inf));
}

TEST(DriverPackageInf, InstallsOnTheDefaultVirtualCamera) {
    const Inf inf = PackageInf();
    const virtualcam::Profile profile = virtualcam::DefaultProfile();
    char id[32];
    // Four uppercase hex digits each; vendor 0x1209 and product 0x0001 give
    // "USB\VID_1209&PID_0001". That is 21 characters plus the terminator, well inside the 32-byte
    // buffer.
    std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", profile.idVendor, profile.idProduct);
    const auto* models = inf.Section("Tovacam.Models.NTamd64");
    ASSERT_NE(models, nullptr);
    // Exactly one model line is allowed. Its field 0 is the install section, and field 1 must be
    // the hardware id.
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(models->front().Fields.at(1), id);
}

TEST(DriverPackageInf, TheServiceIsTheDriverAndItsParamKeyNamesTheProduct) {
    const Inf inf = PackageInf();
    const auto* service = inf.Value("Tovacam.Install.NTamd64.Services", "AddService");
    ASSERT_NE(service, nullptr);
    // The driver's registry path ends in the service name; the stand-in's path is the one it gets.
    const std::string serviceKey = Narrow(ntsim::kDriverServiceKey);
    // Takes the text after the last backslash. If there is none, npos + 1 wraps to 0 and the whole
    // key is compared.
    EXPECT_EQ(inf.Expand(service->at(0)), serviceKey.substr(serviceKey.rfind('\\') + 1));
    EXPECT_EQ(service->at(1), "0x00000002");  // the device's function driver
    // An absent key or a key with no fields gives an empty string, so the expectation fails
    // instead of dereferencing null.
    const auto field = [&](const char* key) {
        const auto* value = inf.Value("Tovacam.Service", key);
        return value != nullptr && !value->empty() ? value->front() : std::string();
    };
    EXPECT_EQ(field("ServiceType"), "1");  // a kernel driver
    EXPECT_EQ(field("ServiceBinary"), "%12%\\tovacam.sys");

    // at() throws std::out_of_range when an expected entry is missing, and gtest reports that as a
    // failure of this test.
    const auto param = RegistryEntries(inf, "Tovacam.ParamReg");
    EXPECT_EQ(param.at("Param\\ProductName"), Narrow(host::kProductName));
    EXPECT_EQ(param.at("Param\\EnableSS"), "0");
    EXPECT_EQ(inf.Expand("%ProductKey%"), "SOFTWARE\\" + Narrow(host::kProductName));
}

// The checker itself: each of these faults is one the installer rejects or stumbles over.
TEST(InfChecker, FindsEachFault) {
    // A minimal INF the checker must accept. Each case below breaks it by one substring
    // replacement.
    const std::string good =
        "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=Image\n"
        "ClassGuid={6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\nProvider=%P%\nDriverVer=12/13/2026,1.0.0.0\n"
        "CatalogFile=a.cat\n"
        "[Manufacturer]\n%P%=M,NTamd64\n[M.NTamd64]\n%P%=I,USB\\VID_1209&PID_0001\n"
        "[SourceDisksNames]\n1=%P%\n[SourceDisksFiles]\na.sys=1\n"
        "[I.NTamd64]\nCopyFiles=F\nAddReg=R\n[I.NTamd64.Services]\nAddService=a,2,S\n"
        "[S]\nServiceType=1\nStartType=3\nErrorControl=1\nServiceBinary=%12%\\a.sys\n"
        "[F]\na.sys\n[R]\nHKR,,FrameRate,0x00010001,20\n[Strings]\nP=\"x\"\n";
    ASSERT_EQ(CheckInf(ParseInf(good)), std::vector<std::string>{}) << Joined(CheckInf(ParseInf(good)));

    struct Case {
        const char* name;
        std::string from;
        std::string to;
    };
    const Case cases[] = {
        {"no signature", "Signature=\"$WINDOWS NT$\"\n", ""},
        {"bad class guid", "{6BDD1FC6-810F", "{6BDD1FC6-81"},
        {"bad driver date", "12/13/2026", "13/13/2026"},
        {"undefined string", "Provider=%P%", "Provider=%Q%"},
        {"missing models section", "[M.NTamd64]", "[M.NTx86]"},
        {"missing install section", "[I.NTamd64]\n", "[J.NTamd64]\n"},
        {"no services section", "[I.NTamd64.Services]\nAddService=a,2,S\n", ""},
        {"missing service section", "AddService=a,2,S", "AddService=a,2,T"},
        {"service without binary", "ServiceBinary=%12%\\a.sys\n", ""},
        {"missing AddReg section", "AddReg=R", "AddReg=Q"},
        {"bad registry root", "HKR,,FrameRate", "HKX,,FrameRate"},
        {"bad registry flags", "0x00010001", "DWORD"},
        {"copied file not on a disk", "[SourceDisksFiles]\na.sys=1\n", "[SourceDisksFiles]\n"},
        {"unterminated quote", "P=\"x\"", "P=\"x"},
        {"malformed section header", "[F]", "[F"},
        {"section twice", "[F]\na.sys\n", "[F]\na.sys\n[f]\n"},
        {"entry before any section", "[Version]\n", "Stray=1\n[Version]\n"},
    };
    // Only the first occurrence of "from" is replaced. The assertion guards against a case whose
    // text no longer appears, which would otherwise pass without testing anything.
    for (const Case& c : cases) {
        std::string text = good;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        text.replace(at, c.from.size(), c.to);
        // Only that some error is reported, not which one.
        EXPECT_FALSE(CheckInf(ParseInf(text)).empty()) << c.name;
    }
}

}  // namespace
}  // namespace windows_build
