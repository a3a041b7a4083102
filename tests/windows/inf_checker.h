// A syntax and consistency check of a driver INF file, as the system's installer reads one: sections,
// entries and quoted fields, the [Version] section, %string% tokens, and the sections that install
// directives name.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace windows_build {

struct InfEntry {
    int Line = 0;
    std::string Key;                  // empty for a line that is only a list of fields
    std::vector<std::string> Fields;  // unquoted, trimmed; %tokens% are kept as written
};

struct Inf {
    // Section names compare without regard to case, as the installer compares them.
    std::map<std::string, std::vector<InfEntry>> Sections;
    std::vector<std::string> Errors;

    const std::vector<InfEntry>* Section(const std::string& name) const;
    // The fields of the first entry with this key (case-insensitive), or null.
    const std::vector<std::string>* Value(const std::string& section, const std::string& key) const;
    // A field with its %tokens% replaced from [Strings].
    std::string Expand(const std::string& field) const;
};

Inf ParseInf(const std::string& text);

// Every problem found, each naming its line or section; empty when the file is sound.
std::vector<std::string> CheckInf(const Inf& inf);

}  // namespace windows_build
