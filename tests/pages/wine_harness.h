// Runs the Windows side of the pages tests in the Wine session the test run set up (the wine_session
// fixture, scripts/lib/wine-session): pagedriver.exe and Wine's own programs, with the session's
// environment, and reads what pagedriver printed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pagestest {

// One dialog control as pagedriver printed it.
struct Control {
    bool enabled = false;
    bool checked = false;
    long min = 0;
    long max = 0;
    long pos = 0;
    std::string text;
};

struct DriverOutput {
    int exitCode = -1;
    std::string text;                            // everything printed
    std::string title;                           // of the last page opened
    std::map<int, Control> controls;             // from the last "print"
    std::vector<std::map<int, Control>> prints;  // from every "print", in order
    std::map<std::string, std::string> values;   // "get" results by "PATH:NAME" ("absent" if missing)
    std::map<std::string, bool> keys;            // "key" results by path
};

class WineHarness {
public:
    // The session of this build tree; false with the reason when it is not set up.
    static bool Available(std::string* why);

    // Runs pagedriver.exe with `commands`, with the session's environment plus `environment`
    // ("NAME=VALUE", replacing a variable of the same name).
    static DriverOutput Driver(const std::vector<std::string>& commands,
                               const std::vector<std::string>& environment = {});
    // Runs a program under Wine (a Windows path or a program of Wine's own, such as regsvr32); the exit
    // code, with what it printed in *output.
    static int Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   std::string* output);

    // Where lentivo-build put the Windows programs.
    static std::filesystem::path WindowsDir();
};

}  // namespace pagestest
