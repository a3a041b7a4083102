/*
 * Parses INF text into lowercase-named sections of key/field entries and checks that the sections
 * refer to one another consistently. ParseInf joins backslash-continued lines through
 * LogicalLines, splits each entry with SplitEntry and collects syntax problems in Inf::Errors.
 * CheckInf hands the result to a fresh Checker, which starts from those parse errors, then checks
 * [Version], %token% use, the chain from [Manufacturer] through model and install sections to
 * their directives, and finally the source-file lists. Walking the directives fills the
 * visited-section set and the list of copy sections, so CheckSourceFiles has to run after
 * CheckModels.
 */
#include "windows/inf_checker.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>

namespace windows_build {
namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char keeps std::tolower away from negative char values, which it does
    // not accept.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text) {
    // Carriage returns count as blanks so CRLF files trim like LF files; an all-blank line becomes
    // "".
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Where(int line) {
    return "line " + std::to_string(line) + ": ";
}

// Splits one logical line into key and fields: quotes protect commas, '=' and ';', and "" inside quotes
// is one quote character. False when a quote is left open.
bool SplitEntry(const std::string& line, InfEntry* entry) {
    // Starts with one empty field, so text with no '=' or ',' lands in Fields[0] and leaves Key
    // empty.
    std::vector<std::string> parts(1);
    bool quoted = false;
    bool keyDone = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one literal quote and the second one is
            // skipped.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                parts.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                parts.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            // An unquoted ';' starts a comment, and the rest of the line is ignored.
            break;
        } else if (c == '=' && !keyDone) {
            entry->Key = Trim(parts.back());
            parts.back().clear();
            keyDone = true;
        } else if (c == ',') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    // Trimming runs after quote removal, so blanks at the edges of a quoted field are dropped too.
    for (std::string& part : parts) {
        entry->Fields.push_back(Trim(part));
    }
    // A key with nothing after '=' ends up with no fields at all rather than one empty field.
    if (entry->Fields.size() == 1 && entry->Fields[0].empty()) {
        entry->Fields.clear();
    }
    // The entry stays filled even when a quote is left open; the caller decides what to do with
    // it.
    return !quoted;
}

// Joins lines that end in a backslash continuation.
std::vector<std::pair<int, std::string>> LogicalLines(const std::string& text) {
    // Each pair holds the number of the first physical line and the joined text.
    std::vector<std::pair<int, std::string>> lines;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool continued = false;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (continued) {
            lines.back().second += line;
        } else {
            lines.emplace_back(number, line);
        }
        // A line continues only if it ends in a backslash and contains no ';' anywhere, even
        // inside quotes; the backslash is then removed, so "A = 1,\" followed by "  2" becomes "A
        // = 1,2".
        continued = !line.empty() && line.back() == '\\' && line.find(';') == std::string::npos;
        if (continued) {
            lines.back().second.pop_back();
        }
    }
    return lines;
}

// Holds the error list and the traversal state for one Run over one Inf.
class Checker {
public:
    explicit Checker(const Inf& inf) : inf_(inf) {}

    std::vector<std::string> Run() {
        // Parse errors come first, followed by the errors of each check in the order called below.
        errors_ = inf_.Errors;
        CheckVersion();
        CheckStrings();
        CheckModels();
        CheckSourceFiles();
        return errors_;
    }

private:
    void Fail(const std::string& message) { errors_.push_back(message); }

    void RequireSection(const std::string& name, const std::string& from) {
        if (inf_.Section(name) == nullptr) {
            Fail(from + " names section [" + name + "], which is missing");
        }
    }

    void CheckVersion() {
        if (inf_.Section("Version") == nullptr) {
            Fail("[Version] is missing");
            return;
        }
        const auto* signature = inf_.Value("Version", "Signature");
        // Signature must be a single field equal, ignoring case, to $Windows NT$ or $Chicago$.
        if (signature == nullptr || signature->size() != 1 ||
            (Lower((*signature)[0]) != "$windows nt$" && Lower((*signature)[0]) != "$chicago$")) {
            Fail("[Version] Signature must be \"$WINDOWS NT$\"");
        }
        for (const char* key : {"Class", "Provider", "CatalogFile"}) {
            const auto* value = inf_.Value("Version", key);
            // The value is expanded through [Strings] first, so a field made only of a token whose
            // string is empty counts as missing; an unknown token stays as text and passes.
            if (value == nullptr || value->empty() || inf_.Expand((*value)[0]).empty()) {
                Fail(std::string("[Version] ") + key + " is missing");
            }
        }
        static const std::regex guid(
            "\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}");
        const auto* classGuid = inf_.Value("Version", "ClassGuid");
        if (classGuid == nullptr || classGuid->size() != 1 || !std::regex_match((*classGuid)[0], guid)) {
            Fail("[Version] ClassGuid is missing or not a GUID");
        }
        // The month is 1-12 and the day 1-31, each with an optional leading zero, then a
        // four-digit year; the optional second field is one to four dot-separated parts of up to
        // five digits each, such as 1.2.3.4.
        static const std::regex driverVer("(0?[1-9]|1[0-2])/(0?[1-9]|[12][0-9]|3[01])/[0-9]{4}");
        static const std::regex version("[0-9]{1,5}(\\.[0-9]{1,5}){0,3}");
        const auto* ver = inf_.Value("Version", "DriverVer");
        if (ver == nullptr || ver->empty() || !std::regex_match((*ver)[0], driverVer) ||
            (ver->size() > 1 && !std::regex_match((*ver)[1], version))) {
            Fail("[Version] DriverVer must be mm/dd/yyyy[,w.x.y.z]");
        }
    }

    // Every %token% must be a [Strings] key, a directory id (%12%) or %% (a literal percent sign).
    void CheckStrings() {
        // The pattern also matches an empty %%, which the checks below skip; [Strings] keys are
        // lowercased for a case-insensitive match.
        static const std::regex token("%([^%]*)%");
        const auto* strings = inf_.Section("Strings");
        std::set<std::string> known;
        if (strings != nullptr) {
            for (const InfEntry& e : *strings) {
                known.insert(Lower(e.Key));
            }
        }
        for (const auto& [name, entries] : inf_.Sections) {
            // Section names are stored lowercased by ParseInf, hence the lowercase comparison.
            if (name == "strings") {
                continue;
            }
            for (const InfEntry& e : entries) {
                std::vector<std::string> texts = e.Fields;
                texts.push_back(e.Key);
                for (const std::string& text : texts) {
                    for (std::sregex_iterator it(text.begin(), text.end(), token), end; it != end; ++it) {
                        const std::string id = (*it)[1];
                        // An id made only of digits is a directory id and needs no [Strings]
                        // entry.
                        const bool dirid = !id.empty() && std::all_of(id.begin(), id.end(), ::isdigit);
                        if (!id.empty() && !dirid && known.count(Lower(id)) == 0) {
                            Fail(Where(e.Line) + "%" + id + "% is not defined in [Strings]");
                        }
                    }
                }
            }
        }
    }

    // [Manufacturer] names the models sections (with their platform decorations); each model names an
    // install section, which the installer looks up with the platform decoration first.
    void CheckModels() {
        const auto* manufacturer = inf_.Section("Manufacturer");
        if (manufacturer == nullptr || manufacturer->empty()) {
            Fail("[Manufacturer] is missing or empty");
            return;
        }
        for (const InfEntry& e : *manufacturer) {
            if (e.Fields.empty() || e.Fields[0].empty()) {
                Fail(Where(e.Line) + "a manufacturer names no models section");
                continue;
            }
            std::vector<std::string> models;
            for (size_t i = 1; i < e.Fields.size(); ++i) {
                // With decorations only the decorated names are required: `%Mfg% = Models,
                // NTamd64` needs [Models.NTamd64], not [Models].
                models.push_back(e.Fields[0] + "." + e.Fields[i]);
            }
            if (models.empty()) {
                models.push_back(e.Fields[0]);
            }
            for (const std::string& name : models) {
                RequireSection(name, Where(e.Line) + "[Manufacturer]");
                // A missing section was reported just above, so only sections that exist get their
                // entries checked.
                if (const auto* section = inf_.Section(name)) {
                    CheckModelEntries(*section);
                }
            }
        }
    }

    void CheckModelEntries(const std::vector<InfEntry>& models) {
        for (const InfEntry& model : models) {
            // Fields[0] is the install section and Fields[1] the hardware id.
            if (model.Fields.size() < 2 || model.Fields[0].empty() || model.Fields[1].empty()) {
                Fail(Where(model.Line) + "a model needs an install section and a hardware id");
                continue;
            }
            // The first existing name wins, and the .Services and .Interfaces sections are looked
            // up under that name, e.g. Install.NTamd64.Services.
            const std::string install = InstallSection(model.Fields[0]);
            if (install.empty()) {
                Fail(Where(model.Line) + "install section [" + model.Fields[0] + "] is missing");
                continue;
            }
            CheckDirectives(install);
            if (inf_.Section(install + ".Services") == nullptr) {
                Fail("[" + install + ".Services] is missing: the device would have no driver");
            } else {
                CheckDirectives(install + ".Services");
            }
            if (inf_.Section(install + ".Interfaces") != nullptr) {
                CheckDirectives(install + ".Interfaces");
            }
        }
    }

    std::string InstallSection(const std::string& base) const {
        // Tried in order .NTamd64, .NT, then the bare name; "" when none of them exists.
        for (const std::string& name : {base + ".NTamd64", base + ".NT", base}) {
            if (inf_.Section(name) != nullptr) {
                return name;
            }
        }
        return "";
    }

    // The directives whose fields name other sections of this file.
    void CheckDirectives(const std::string& sectionName) {
        // Names are stored lowercased; a section reached a second time, from another model or
        // through AddService or AddInterface, is skipped, which also ends any cycle.
        if (!visited_.insert(Lower(sectionName)).second) {
            return;
        }
        // Callers pass only sections they have already found, so the returned pointer is never
        // null here.
        for (const InfEntry& e : *inf_.Section(sectionName)) {
            const std::string key = Lower(e.Key);
            const std::string from = Where(e.Line) + e.Key;
            if (key == "addreg" || key == "delreg") {
                for (const std::string& name : e.Fields) {
                    RequireSection(name, from);
                    CheckRegistrySection(name);
                }
            } else if (key == "copyfiles") {
                for (const std::string& name : e.Fields) {
                    // An empty field is skipped, and a field starting with '@' names a single file
                    // rather than a section; each named section is kept for CheckSourceFiles.
                    if (!name.empty() && name[0] != '@') {
                        RequireSection(name, from);
                        copyLists_.push_back(name);
                    }
                }
            } else if (key == "addservice") {
                CheckService(e);
            } else if (key == "addinterface") {
                if (e.Fields.size() < 3 || e.Fields[0].empty()) {
                    Fail(from + " needs an interface class, a reference string and a section");
                } else if (!e.Fields[2].empty()) {
                    RequireSection(e.Fields[2], from);
                    if (inf_.Section(e.Fields[2]) != nullptr) {
                        CheckDirectives(e.Fields[2]);
                    }
                }
            }
        }
    }

    void CheckService(const InfEntry& e) {
        const std::string from = Where(e.Line) + "AddService";
        // The flags field, Fields[1], is required to exist but is not checked.
        if (e.Fields.size() < 3 || e.Fields[0].empty() || e.Fields[2].empty()) {
            Fail(from + " needs a service name, flags and a service section");
            return;
        }
        RequireSection(e.Fields[2], from);
        if (inf_.Section(e.Fields[2]) == nullptr) {
            return;
        }
        for (const char* key : {"ServiceType", "StartType", "ErrorControl", "ServiceBinary"}) {
            if (inf_.Value(e.Fields[2], key) == nullptr) {
                Fail("[" + e.Fields[2] + "] lacks " + key);
            }
        }
        // The service section can hold directives of its own, such as AddReg, so it is walked like
        // the others.
        CheckDirectives(e.Fields[2]);
    }

    // reg-root, [subkey], [value name], [flags], [value...]
    void CheckRegistrySection(const std::string& name) {
        const auto* section = inf_.Section(name);
        if (section == nullptr) {
            return;
        }
        static const std::set<std::string> roots = {"hkr", "hklm", "hkcu", "hkcr", "hku"};
        // The whole pattern is optional, so an empty flags field passes, while "0x10001" or "1"
        // match.
        static const std::regex number("(0x[0-9A-Fa-f]{1,8}|[0-9]+)?");
        for (const InfEntry& e : *section) {
            // Registry lines have no '=', so a non-empty key means the entry is not a registry
            // line.
            if (!e.Key.empty() || e.Fields.empty() || roots.count(Lower(e.Fields[0])) == 0) {
                Fail(Where(e.Line) + "a registry entry must start with HKR, HKLM, HKCU, HKCR or HKU");
            } else if (e.Fields.size() > 3 && !std::regex_match(e.Fields[3], number)) {
                Fail(Where(e.Line) + "registry flags must be a number");
            }
        }
    }

    void CheckSourceFiles() {
        const auto* files = inf_.Section("SourceDisksFiles");
        const auto* disks = inf_.Section("SourceDisksNames");
        std::set<std::string> known;
        if (files != nullptr) {
            for (const InfEntry& e : *files) {
                known.insert(Lower(e.Key));
                // The first field is a disk id that must be a key of [SourceDisksNames].
                if (e.Fields.empty() || disks == nullptr ||
                    inf_.Value("SourceDisksNames", e.Fields[0]) == nullptr) {
                    Fail(Where(e.Line) + e.Key + " is on no disk of [SourceDisksNames]");
                }
            }
        }
        for (const std::string& list : copyLists_) {
            const auto* section = inf_.Section(list);
            if (section == nullptr) {
                continue;  // reported where it is named
            }
            for (const InfEntry& e : *section) {
                // A plain copy-list line such as "file.sys" has no '=', so its name is in
                // Fields[0]; only a line with a key and no fields falls back to the key.
                const std::string file = e.Fields.empty() ? e.Key : e.Fields[0];
                if (known.count(Lower(file)) == 0) {
                    Fail(Where(e.Line) + file + " is copied but not listed in [SourceDisksFiles]");
                }
            }
        }
    }

    // A reference only: the Inf must outlive the Checker, as it does for the temporary in
    // CheckInf.
    const Inf& inf_;
    std::vector<std::string> errors_;
    std::set<std::string> visited_;
    std::vector<std::string> copyLists_;
};

}  // namespace

const std::vector<InfEntry>* Inf::Section(const std::string& name) const {
    // Sections are stored under lowercased names, so the lookup is case-insensitive; the pointer
    // stays valid while the map is unchanged.
    const auto it = Sections.find(Lower(name));
    return it == Sections.end() ? nullptr : &it->second;
}

const std::vector<std::string>* Inf::Value(const std::string& section, const std::string& key) const {
    const auto* entries = Section(section);
    if (entries == nullptr) {
        return nullptr;
    }
    for (const InfEntry& e : *entries) {
        // Keys match ignoring case, and the first matching entry wins, so later duplicates are
        // never returned.
        if (Lower(e.Key) == Lower(key)) {
            return &e.Fields;
        }
    }
    return nullptr;
}

std::string Inf::Expand(const std::string& field) const {
    // One or more characters are needed between the percents, so "%%" never matches and stays
    // literal.
    static const std::regex token("%([^%]+)%");
    std::string out;
    std::sregex_iterator it(field.begin(), field.end(), token), end;
    size_t last = 0;
    for (; it != end; ++it) {
        out += field.substr(last, it->position() - last);
        const auto* value = Value("Strings", (*it)[1]);
        // Only the first field of a [Strings] value is used; an undefined token is copied through
        // unchanged.
        out += value != nullptr && !value->empty() ? (*value)[0] : it->str();
        last = it->position() + it->length();
    }
    return out + field.substr(last);
}

Inf ParseInf(const std::string& text) {
    Inf inf;
    std::string current;
    for (const auto& [number, line] : LogicalLines(text)) {
        // A blank line or a whole-line comment produces no entry.
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            const size_t close = line.find(']');
            const std::string rest = close == std::string::npos ? "" : Trim(line.substr(close + 1));
            // A header is rejected when it has no ']', an empty name "[]", or anything other than
            // a comment after the ']'.
            if (close == std::string::npos || close == 1 || !(rest.empty() || rest[0] == ';')) {
                inf.Errors.push_back(Where(number) + "malformed section header");
                continue;
            }
            // `[ Strings ]` becomes "strings".
            current = Lower(Trim(line.substr(1, close - 1)));
            if (inf.Sections.count(current) != 0) {
                // A repeated header is reported, but its entries still append to the one existing
                // section.
                inf.Errors.push_back(Where(number) + "section [" + current + "] appears twice");
            }
            // operator[] creates the section, so a header with no entries still exists for
            // Inf::Section.
            inf.Sections[current];
            continue;
        }
        InfEntry entry;
        entry.Line = number;
        if (!SplitEntry(line, &entry)) {
            // The entry is still kept after this error, with whatever SplitEntry collected.
            inf.Errors.push_back(Where(number) + "unterminated quoted string");
        }
        if (current.empty()) {
            // Entries before the first header are dropped.
            inf.Errors.push_back(Where(number) + "entry outside any section");
            continue;
        }
        inf.Sections[current].push_back(entry);
    }
    return inf;
}

std::vector<std::string> CheckInf(const Inf& inf) {
    // A new Checker per call means the visited set and the copy lists always start empty.
    return Checker(inf).Run();
}

}  // namespace windows_build
