// `tovacam info` as a user runs it: what it prints about the camera, its JSON form (one object, sharing
// its table keys with `tovacam descriptors --json`), the registry it keeps in the state folder; and the
// camera host it is built on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/classlayer/device_extension.h"
#include "host/bmp.h"
#include "host/camera_host.h"
#include "virtualcam/descriptors.h"
#include "virtualcam/profile.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The built binary is looked for beside the running test executable, found through /proc/self/exe.
fs::path Tovacam() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "tovacam";
}

// A JSON value: enough of the grammar for what the commands print (no string escapes).
struct Value {
    // One struct holds every kind, and only the fields for its kind are filled: number for kNumber
    // and kBool (1 or 0), text for kString, items for arrays and members for objects.
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> members;

    // A missing key yields a shared kNull value instead of throwing. A chain like
    // info["streams"][0][0] over absent data therefore ends in empty text and 0, which fails the
    // EXPECTs instead of crashing.
    const Value& operator[](const std::string& key) const {
        static const Value missing;
        const auto it = members.find(key);
        return it == members.end() ? missing : it->second;
    }
    // An index past the end gives the same empty kNull value.
    const Value& operator[](size_t index) const {
        static const Value missing;
        return index < items.size() ? items[index] : missing;
    }
    // Deep equality: vector and map comparison recurse into nested values. members is a std::map,
    // so key order in the printed JSON does not matter.
    bool operator==(const Value& other) const {
        return kind == other.kind && number == other.number && text == other.text && items == other.items &&
               members == other.members;
    }
};

// Recursive-descent reader over a borrowed string; at_ is the read position, moved forward by
// every successful step.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}
    // The whole text must be one value (and white space).
    bool ParseAll(Value* value) {
        // Text after the first value fails the parse, except white space. For example "{} {}"
        // parses one object, then finds at_ short of the end.
        if (!Parse(value)) {
            return false;
        }
        Skip();
        return at_ == text_.size();
    }

private:
    void Skip() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }
    // Skips white space, then consumes c only if it is next. On a mismatch at_ stays after the
    // skipped space.
    bool Take(char c) {
        Skip();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Copies the raw characters up to the next quote. For example "ab" yields ab and leaves at_
    // just past the closing quote.
    bool ParseString(std::string* out) {
        if (!Take('"')) {
            return false;
        }
        const size_t end = text_.find('"', at_);
        if (end == std::string::npos) {
            return false;
        }
        *out = text_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    // Shared by objects and arrays; close picks which. A bracket closed at once is an empty
    // container. Otherwise elements separated by commas must be followed by close, so [1,] fails
    // when Parse meets the ].
    bool ParseList(Value* v, char close) {
        if (Take(close)) {
            return true;
        }
        do {
            if (close == '}') {
                std::string key;
                if (!ParseString(&key) || !Take(':') || !Parse(&v->members[key])) {
                    return false;
                }
            } else {
                // The element is added first so Parse can fill it in place.
                v->items.emplace_back();
                if (!Parse(&v->items.back())) {
                    return false;
                }
            }
        } while (Take(','));
        return Take(close);
    }
    // Tries object, array, string and the three words in that order; anything left is read as a
    // number.
    bool Parse(Value* v) {
        Skip();
        if (Take('{')) {
            v->kind = Value::kObject;
            return ParseList(v, '}');
        }
        if (Take('[')) {
            v->kind = Value::kArray;
            return ParseList(v, ']');
        }
        if (at_ < text_.size() && text_[at_] == '"') {
            v->kind = Value::kString;
            return ParseString(&v->text);
        }
        // Words are matched by prefix at at_. null gives kNull and true or false give kBool, with
        // number 1 only for true.
        for (const char* word : {"true", "false", "null"}) {
            if (text_.compare(at_, std::strlen(word), word) == 0) {
                at_ += std::strlen(word);
                v->kind = word[0] == 'n' ? Value::kNull : Value::kBool;
                v->number = word[0] == 't' ? 1 : 0;
                return true;
            }
        }
        // c_str() is null-terminated, so strtod stops at the end of the text. If it consumes
        // nothing the parse fails. On "1.5," it consumes three characters and leaves the comma for
        // ParseList.
        const char* start = text_.c_str() + at_;
        char* end = nullptr;
        v->number = std::strtod(start, &end);
        if (end == start) {
            return false;
        }
        v->kind = Value::kNumber;
        at_ += static_cast<size_t>(end - start);
        return true;
    }

    // A reference: the string must outlive the Parser. Json passes stdout_, which the fixture
    // holds.
    const std::string& text_;
    size_t at_ = 0;
};

// Runs any tovacam command line, global options included, and keeps stdout and stderr in separate
// strings.
class InfoCommand : public ::testing::Test {
protected:
    // The test is skipped when the binary is absent. Each test process gets its own temporary
    // folder, named by its pid.
    void SetUp() override {
        if (!fs::exists(Tovacam())) {
            GTEST_SKIP() << "tovacam is not built beside the tests";
        }
        dir_ = fs::temp_directory_path() / ("tova_info_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    // dir_ is still empty when SetUp skipped before setting it, so there is nothing to remove.
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // Runs `tovacam --state STATE ARGS` (STATE defaults to DIR/state); returns the exit status and keeps
    // stdout and stderr apart.
    int Run(const std::string& args, const fs::path& state = {}) {
        const fs::path out = dir_ / "stdout.txt";
        const fs::path err = dir_ / "stderr.txt";
        // The command goes through the shell: the state folder comes first, then the arguments,
        // and both streams are redirected into files in dir_ that are read back after the run.
        const std::string command = Tovacam().string() + " --state " +
                                    (state.empty() ? dir_ / "state" : state).string() + " " + args + " >" +
                                    out.string() + " 2>" + err.string();
        const int raw = std::system(command.c_str());
        stdout_ = Slurp(out);
        stderr_ = Slurp(err);
        // A run ended by a signal reports -1, so it cannot pass as exit status 0.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    static std::string Slurp(const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The run must exit 0 and print exactly one JSON value. EXPECT rather than ASSERT lets the
    // caller go on with whatever was parsed, empty on failure.
    Value Json(const std::string& args) {
        Value value;
        EXPECT_EQ(Run(args), 0) << stderr_;
        EXPECT_TRUE(Parser(stdout_).ParseAll(&value)) << stdout_;
        return value;
    }

    fs::path dir_;
    std::string stdout_;
    std::string stderr_;
};

TEST_F(InfoCommand, ShowsWhatTheDriverLearntOfTheCamera) {
    ASSERT_EQ(Run("info"), 0) << stderr_;
    // Substrings of the printed report; those ending in a newline also pin where their line ends.
    const char* expected[] = {
        "1209:0001",
        "USB 2.00",
        "value 1, 2 interfaces",
        "Video class    yes",
        "interrupt    in         16",
        "video+still (3)",
        "shared data (2)",
        "Streams        2",
        "OS level       5 (WDM 6.0)",
        "Chip           0x88 (family 0x80)\n",
        "Extension unit 3 (wIndex 0x0300)\n",
        "High bandwidth yes\n",
        "Still method   2\n",
        "Capture stream 13 ranges\n    0  RGB24  640x480    interval 333333\n",
        "   10  MJPG   1280x720   interval 333333\n",
        "Still stream   6 ranges\n    0  RGB24  640x480    interval 10000000\n",
        " 10:2688 11:3060\n",
        "  brightness                0  0..100 step 1, default 50\n",
        "  white balance             7  2800..6500 step 1, default 4600\n",
        " extension_unit=1 ",
    };
    for (const char* line : expected) {
        EXPECT_NE(stdout_.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << stdout_;
    }
    // A second run starts from the state the first one kept and sees the same camera.
    const std::string first = stdout_;
    ASSERT_EQ(Run("info"), 0) << stderr_;
    EXPECT_EQ(stdout_, first);
}

TEST_F(InfoCommand, JsonIsOneObjectWithTheDescriptorCommandsTables) {
    const Value info = Json("info --json");
    // JSON numbers are held as doubles, so integer constants compare exactly at these sizes.
    EXPECT_EQ(info["chip_id"].number, 0x88);
    EXPECT_EQ(info["extension_unit_index"].number, 0x0300);
    EXPECT_EQ(info["high_bandwidth"].number, 1);
    // streams is an array of streams, each an array of ranges: this is the first range of the
    // first stream.
    const Value& first = info["streams"][0][0];
    EXPECT_EQ(first["subtype"].text, "RGB24");
    EXPECT_EQ(first["width"].number, 640);
    EXPECT_EQ(first["height"].number, 480);
    EXPECT_EQ(first["interval"].number, 333333);
    EXPECT_EQ(first["flags"].number, 2);
    EXPECT_EQ(info["alt_settings"][10]["alt"].number, 10);
    EXPECT_EQ(info["alt_settings"][10]["bandwidth"].number, 2688);
    EXPECT_EQ(info["flags"]["streaming_interface"].number, 1);

    // The same camera's configuration descriptor, read offline, gives the same tables.
    std::string error;
    // Built from DefaultProfile, the camera that `info` plugs in when no --profile is given.
    const std::string config = (dir_ / "config.bin").string();
    ASSERT_TRUE(WriteFileBytes(config, virtualcam::BuildConfigurationDescriptor(virtualcam::DefaultProfile()),
                               &error))
        << error;
    const Value offline = Json("descriptors " + config + " --json");
    // Each shared table must have the same kind and be deep-equal in both outputs.
    for (const char* key : {"still_method", "streams", "formats", "alt_settings", "procamp_items", "flags"}) {
        EXPECT_EQ(info[key].kind, offline[key].kind) << key;
        EXPECT_TRUE(info[key] == offline[key]) << key;
    }
}

// Each profile's own facts reach the driver and come back; the chosen profile is the camera every
// command plugs in.
TEST_F(InfoCommand, TheProfileChoosesTheCamera) {
    // Expected facts for one command line; numbers are doubles to compare with parsed JSON.
    struct Case {
        const char* args;
        double product, chip, extensionUnit, highBandwidth, stillMethod;
        const char* firstSubtype;
    };
    // Giving no --profile must match naming "default" exactly.
    const Case cases[] = {
        {"info --json", 1, 0x88, 0x0300, 1, 2, "RGB24"},
        {"--profile default info --json", 1, 0x88, 0x0300, 1, 2, "RGB24"},
        {"--profile second info --json", 2, 0xA2, 0x0400, 0, 1, "MJPG"},
        {"--profile bulk info --json", 3, 0x88, 0x0300, 1, 0, "RGB24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Value info = Json(c.args);
        EXPECT_EQ(info["device"]["product"].number, c.product);
        EXPECT_EQ(info["chip_id"].number, c.chip);
        EXPECT_EQ(info["extension_unit_index"].number, c.extensionUnit);
        EXPECT_EQ(info["high_bandwidth"].number, c.highBandwidth);
        EXPECT_EQ(info["still_method"].number, c.stillMethod);
        EXPECT_EQ(info["streams"][0][0]["subtype"].text, c.firstSubtype);
    }

    ASSERT_EQ(Run("--profile second profiles"), 0) << stderr_;
    // rfind(..., 0) == 0 means stdout starts with the default line. The chosen profile is the one
    // marked "* ", and exactly three lines, one per profile, are printed.
    EXPECT_EQ(stdout_.rfind("  default ", 0), 0u) << stdout_;
    EXPECT_NE(stdout_.find("\n* second "), std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find("\n  bulk "), std::string::npos) << stdout_;
    EXPECT_EQ(std::count(stdout_.begin(), stdout_.end(), '\n'), 3) << stdout_;

    EXPECT_NE(Run("--profile third info"), 0);
    EXPECT_NE(stderr_.find("no camera profile named 'third'"), std::string::npos) << stderr_;
    // --profile after the command is not taken as the global option, so the run fails.
    EXPECT_NE(Run("info --profile"), 0);  // a global option goes before the command
    EXPECT_NE(Run("--profile"), 0);
    EXPECT_NE(stderr_.find("--profile needs a name"), std::string::npos) << stderr_;
}

TEST_F(InfoCommand, TheRegistryIsInstalledOnceAndKeptInTheStateFolder) {
    ASSERT_EQ(Run("info"), 0) << stderr_;
    const fs::path registry = dir_ / "state" / "registry.reg";
    std::string saved = Slurp(registry);
    EXPECT_NE(saved.find("\"ProductName\"=\"Tovacam\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tovacam\\VIDEOPROCAMP]"), std::string::npos);
    EXPECT_NE(saved.find("\\Software\\Tovacam\\CONTROL]"), std::string::npos);
    EXPECT_NE(saved.find("\"VendorIdentifier\""), std::string::npos);

    // A product renamed after installation keeps its name, and its keys are made for it.
    const std::string installed = "\"ProductName\"=\"Tovacam\"";
    // Renames the installed product in the saved file before a second run. That run must keep the
    // new name and create the CONTROL key under it.
    saved.replace(saved.find(installed), installed.size(), "\"ProductName\"=\"Lumo\"");
    std::ofstream(registry) << saved;
    ASSERT_EQ(Run("info"), 0) << stderr_;
    saved = Slurp(registry);
    EXPECT_NE(saved.find("\"ProductName\"=\"Lumo\""), std::string::npos);
    EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lumo\\CONTROL]"), std::string::npos);
}

TEST_F(InfoCommand, FailsClearly) {
    // A plain file passed as the state folder makes creating the folder fail.
    std::ofstream(dir_ / "plain-file") << "not a folder";
    EXPECT_NE(Run("info", dir_ / "plain-file"), 0);
    EXPECT_NE(stderr_.find("tovacam: cannot create the state folder"), std::string::npos) << stderr_;
    // An unknown option must fail with a message that starts with "tovacam: ", names the option,
    // and leaves stdout empty.
    EXPECT_NE(Run("info --yaml"), 0);
    EXPECT_EQ(stderr_.rfind("tovacam: ", 0), 0u) << stderr_;
    EXPECT_NE(stderr_.find("--yaml"), std::string::npos) << stderr_;
    EXPECT_TRUE(stdout_.empty());
}

TEST(CameraHost, OpensAndClosesWithoutLeaving) {
    std::string error;
    CameraHostOptions options;
    // A virtual clock; the CameraHost is opened in-process rather than through the binary.
    options.clock = ntsim::ClockMode::kVirtual;
    auto camera = CameraHost::Open(options, &error);
    ASSERT_NE(camera, nullptr) << error;
    EXPECT_EQ(camera->driver().DeviceState, kDeviceStateStarted);
    EXPECT_EQ(camera->adapter().StreamHeader()->NumberOfStreams, 2u);
    EXPECT_TRUE(camera->Close(&error)) << error;
    EXPECT_TRUE(camera->Close(&error));  // closing twice does nothing more
}

// A camera whose control interface has no endpoint gives the driver no pipe to configure.
TEST(CameraHost, ReportsACameraTheDriverRefuses) {
    std::string error;
    CameraHostOptions options;
    options.clock = ntsim::ClockMode::kVirtual;
    // A camera profile without the status endpoint, which the driver refuses at start.
    options.profile.statusEndpoint = false;
    EXPECT_EQ(CameraHost::Open(options, &error), nullptr);
    EXPECT_EQ(error, "the camera did not start: 0xC000000D (STATUS_INVALID_PARAMETER)");
    // A refused open must leave no outstanding requests behind.
    EXPECT_EQ(ntsim::OutstandingCount(), 0u);
}

}  // namespace
}  // namespace host
