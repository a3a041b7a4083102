/*
 * Runs Windows programs under wine as child processes and turns the page driver's output into a
 * DriverOutput. Run lays the caller's variables over the session's env file and the current
 * environment, spawns wine with stdout sent to a temporary file, and polls for the end within a
 * time limit. It returns the exit status and the captured text. Driver runs pagedriver.exe this
 * way and feeds each output line to ParseLine, which fills the title, the control prints, and the
 * value and key maps. The session and the built programs are looked for beside the test binary,
 * and Available reports when either is missing.
 */
#include "wine_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pagestest {
namespace {

// Tests live in the build folder; the session and the Windows programs beside them.
std::filesystem::path BuildDir() {
    // /proc/self/exe names the running binary, so this is the folder holding the test program.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}
std::filesystem::path SessionDir() {
    return BuildDir() / "wine";
}

// A run still going after this long is killed and reported as timed out.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Each nonempty line of the env file is one NAME=VALUE assignment; a missing file gives no lines.
std::vector<std::string> SessionEnvironment() {
    std::vector<std::string> lines;
    std::ifstream file(SessionDir() / "env");
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The text before the first '='; a string without one is its own name.
std::string NameOf(const std::string& assignment) {
    return assignment.substr(0, assignment.find('='));
}

// The process environment with `overrides` replacing or adding variables.
std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
    // Keyed by name, so a later assignment replaces an earlier one. With WINEPATH=x in the process
    // and the override "WINEPATH=", the child sees WINEPATH empty. The result comes out sorted by
    // name.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
        variables[NameOf(*e)] = *e;
    }
    for (const std::string& o : overrides) {
        variables[NameOf(o)] = o;
    }
    std::vector<std::string> all;
    for (auto& [name, assignment] : variables) {
        all.push_back(assignment);
    }
    return all;
}

void ParseLine(const std::string& line, DriverOutput* out) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "title") {
        // Skips "title ", so the rest of the line, spaces included, is the title.
        out->title = line.size() > 6 ? line.substr(6) : "";
    } else if (word == "control") {
        int id = 0;
        Control c;
        int enabled = 0, checked = 0;
        std::sscanf(line.c_str(), "control %d enabled=%d checked=%d min=%ld max=%ld pos=%ld", &id, &enabled,
                    &checked, &c.min, &c.max, &c.pos);
        c.enabled = enabled;
        c.checked = checked;
        const size_t text = line.find(" text=");
        c.text = text == std::string::npos ? "" : line.substr(text + 6);
        // A new print starts when none exists or the ID is already in the last one. Two prints of
        // controls 1000 and 1001 therefore give two maps, because the second 1000 repeats.
        if (out->prints.empty() || out->prints.back().count(id)) {
            out->prints.emplace_back();
        }
        out->prints.back()[id] = c;
        // controls always mirrors the latest print.
        out->controls = out->prints.back();
    } else if (word == "value" || word == "key") {
        // Value lines split at the first '=', so "value -:PowerLine=2" stores "2" under
        // "-:PowerLine". Key lines store whether the rest is "present".
        const std::string rest = line.substr(word.size() + 1);
        const size_t eq = rest.find('=');
        if (word == "value") {
            out->values[rest.substr(0, eq)] = rest.substr(eq + 1);
        } else {
            out->keys[rest.substr(0, eq)] = rest.substr(eq + 1) == "present";
        }
    }
}

}  // namespace

std::filesystem::path WineHarness::WindowsDir() {
    return BuildDir() / "windows";
}

bool WineHarness::Available(std::string* why) {
    if (!std::filesystem::exists(SessionDir() / "env")) {
        *why = "no Wine session in " + SessionDir().string() + " (the wine_session fixture sets it up)";
        return false;
    }
    if (!std::filesystem::exists(WindowsDir() / "pagedriver.exe")) {
        *why = "Lentivo was not built into " + WindowsDir().string();
        return false;
    }
    return true;
}

int WineHarness::Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     std::string* output) {
    std::vector<std::string> overrides = SessionEnvironment();
    overrides.insert(overrides.end(), environment.begin(), environment.end());
    const std::vector<std::string> env = Environment(overrides);
    std::vector<std::string> args{"wine"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    // Output goes to a file, not a pipe: Wine's helper processes may keep a pipe open after the program ends.
    const std::filesystem::path capture =
        std::filesystem::temp_directory_path() / ("pagedriver-" + std::to_string(getpid()) + ".out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for wine, and the child gets exactly the merged environment.
    const int rc = posix_spawnp(&pid, "wine", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *output = "cannot start wine";
        return -1;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    // Polled every 20 ms instead of blocking, so the deadline can be enforced. On timeout the
    // child is killed and reaped before -1 is returned.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *output = "timed out";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream file(capture);
    std::stringstream text;
    text << file.rdbuf();
    *output = text.str();
    std::filesystem::remove(capture);
    // A child ended by a signal also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DriverOutput WineHarness::Driver(const std::vector<std::string>& commands,
                                 const std::vector<std::string>& environment) {
    std::vector<std::string> arguments{(WindowsDir() / "pagedriver.exe").string()};
    arguments.insert(arguments.end(), commands.begin(), commands.end());
    DriverOutput out;
    out.exitCode = Run(arguments, environment, &out.text);
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        // A trailing \r is dropped, so parsed text and values compare equal to plain strings.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ParseLine(line, &out);
    }
    return out;
}

}  // namespace pagestest
