/*
 * Builds the three white-balance gain settings from built-in values, then overrides them from a
 * text parameter file in the system root. ReadParamFile opens the file, sizes a pool buffer to it
 * (capped), reads it whole and passes the text to ApplyParamText. For each colour, ApplyParamText
 * looks up one register key and four range keys with FindParamValue. FindParamValue walks the text
 * line by line with LineReader, enters a section at its exact header and leaves it at the next
 * known header. ParseHexValue and ParseDecimalValue parse the values, and any missing or
 * unparsable key leaves its field unchanged.
 */
#include "driver/controls/param_file.h"

namespace {

// A longer line stops the whole search rather than being skipped.
constexpr ULONG kMaxLineChars = 255;

// Only these headers end a section; any other bracketed line is treated as an ordinary line.
constexpr const char* kSections[] = {"[RegAddr]", "[WB_R_Setting]", "[WB_G_Setting]", "[WB_B_Setting]"};
constexpr const char* kGainKeys[] = {"WB_RGain", "WB_GGain", "WB_BGain"};
constexpr const char* kRangeSections[] = {"[WB_R_Setting]", "[WB_G_Setting]", "[WB_B_Setting]"};

// Built-in sensor variables of the red, green and blue gains.
constexpr USHORT kBuiltInGainVariables[] = {0xA34E, 0xA34F, 0xA350};

ULONG TextLength(const char* Text) {
    ULONG length = 0;
    while (Text[length] != 0) {
        ++length;
    }
    return length;
}

// The file's lines in order, without their "\r\n" or "\n".
class LineReader {
public:
    LineReader(const char* Text, ULONG Length) : text_(Text), length_(Length) {}

    // Returns a pointer into the text (not terminated) and the line's length, and false once the
    // end is reached. "a\r\nb" yields "a" then "b". A "\r" is dropped only before a "\n", and text
    // ending in "\n" gives no empty last line.
    bool Next(const char** Line, ULONG* Chars) {
        if (position_ >= length_) {
            return false;
        }
        const ULONG start = position_;
        while (position_ < length_ && text_[position_] != '\n') {
            ++position_;
        }
        ULONG end = position_;
        if (position_ < length_) {
            ++position_;  // past the "\n"
            // The end > start guard keeps an empty line from reaching back into the previous one.
            if (end > start && text_[end - 1] == '\r') {
                --end;
            }
        }
        *Line = text_ + start;
        *Chars = end - start;
        return true;
    }

private:
    const char* text_;
    ULONG length_;
    ULONG position_ = 0;
};

// Exact match only: same length and bytes, so trailing spaces or a different letter case do not
// match.
bool LineEquals(const char* Line, ULONG Chars, const char* Text) {
    const ULONG length = TextLength(Text);
    return Chars == length && __builtin_memcmp(Line, Text, length) == 0;
}

bool IsSectionHeader(const char* Line, ULONG Chars) {
    for (const char* section : kSections) {
        if (LineEquals(Line, Chars, section)) {
            return true;
        }
    }
    return false;
}

// A plain substring search, false at once when the key is longer than the line.
bool LineContains(const char* Line, ULONG Chars, const char* Key, ULONG KeyChars) {
    for (ULONG i = 0; i + KeyChars <= Chars; ++i) {
        if (__builtin_memcmp(Line + i, Key, KeyChars) == 0) {
            return true;
        }
    }
    return false;
}

bool IsSpace(char C) {
    return C == ' ' || C == '\t';
}

}  // namespace

// Fills each colour with the same built-in range and the variable of the same index, and zeroes
// Reserved.
void LoadBuiltInGainSettings(WhiteBalanceGainSetting Gains[3]) {
    for (ULONG i = 0; i < 3; ++i) {
        Gains[i].Minimum = 0;
        Gains[i].Maximum = 255;
        Gains[i].Default = 128;
        Gains[i].Step = 8;
        Gains[i].Current = 128;
        Gains[i].Variable = kBuiltInGainVariables[i];
        Gains[i].Reserved = 0;
    }
}

bool FindParamValue(const char* Text, ULONG Length, const char* Section, const char* Key,
                    char Value[kParamValueChars + 1]) {
    const ULONG keyChars = TextLength(Key);
    LineReader lines(Text, Length);
    const char* line = nullptr;
    ULONG chars = 0;
    bool inSection = false;
    while (lines.Next(&line, &chars)) {
        // A too-long line anywhere before the key, even outside the section, ends the search with
        // false.
        if (chars > kMaxLineChars) {
            return false;
        }
        if (!inSection) {
            // The matching header line is consumed; the key is looked for only on the lines after
            // it.
            inSection = LineEquals(line, chars, Section);
            continue;
        }
        if (IsSectionHeader(line, chars)) {
            return false;  // the key belongs to the section only up to the next header
        }
        // With key "Min", "Min=10" matches but "Min = 10" does not, because "=" must sit right at
        // the key's length.
        if (chars <= keyChars || line[0] == ';' || line[keyChars] != '=' ||
            !LineContains(line, chars, Key, keyChars)) {
            continue;
        }
        // The value is everything after "=", spaces included; "Min=" gives an empty value, which
        // both parsers reject.
        const ULONG valueChars = chars - keyChars - 1;
        // A value over 15 characters ends the search with false instead of being cut short.
        if (valueChars > kParamValueChars) {
            return false;
        }
        RtlCopyMemory(Value, line + keyChars + 1, valueChars);
        Value[valueChars] = 0;
        return true;
    }
    return false;
}

// Example: "1A f" reads as 1, 10, 0 (the space) and 15, giving 0x1A0F; "0x10" fails at the 'x'. At
// most eight digits always fit in a ULONG.
bool ParseHexValue(const char* Value, PULONG Result) {
    const ULONG chars = TextLength(Value);
    if (chars == 0 || chars > 8) {
        return false;
    }
    ULONG result = 0;
    for (ULONG i = 0; i < chars; ++i) {
        const char c = Value[i];
        ULONG digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c != ' ') {
            return false;
        }
        result = result << 4 | digit;
    }
    *Result = result;
    return true;
}

// "  -2147483648 " parses. "2147483648" fails the final range check, and "- 5" or "12a" fail
// because only spaces may surround the signed digits.
bool ParseDecimalValue(const char* Value, PLONG Result) {
    ULONG i = 0;
    while (IsSpace(Value[i])) {
        ++i;
    }
    const bool negative = Value[i] == '-';
    if (Value[i] == '-' || Value[i] == '+') {
        ++i;
    }
    if (Value[i] < '0' || Value[i] > '9') {
        return false;
    }
    LONGLONG magnitude = 0;
    for (; Value[i] >= '0' && Value[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (Value[i] - '0');
        // Stopping once the magnitude passes 2^31 keeps long digit strings from overflowing the
        // accumulator while still allowing -2147483648.
        if (magnitude > 0x80000000LL) {
            return false;
        }
    }
    while (IsSpace(Value[i])) {
        ++i;
    }
    const LONGLONG value = negative ? -magnitude : magnitude;
    if (Value[i] != 0 || value > 0x7FFFFFFFLL) {
        return false;
    }
    *Result = static_cast<LONG>(value);
    return true;
}

namespace {

// Each lookup rescans the whole text; index i pairs the i-th [RegAddr] key with the i-th colour
// section.
void ApplyParamText(const char* Text, ULONG Length, WhiteBalanceGainSetting Gains[3]) {
    char value[kParamValueChars + 1];
    for (ULONG i = 0; i < 3; ++i) {
        ULONG variable = 0;
        // A value that is no hexadecimal number names no register: the built-in one stays.
        if (FindParamValue(Text, Length, "[RegAddr]", kGainKeys[i], value) &&
            ParseHexValue(value, &variable)) {
            // Only the low 16 bits are kept, so "1A34E" gives 0xA34E.
            Gains[i].Variable = static_cast<USHORT>(variable);
        }
        struct RangeKey {
            const char* Key;
            LONG* Field;
        };
        const RangeKey keys[] = {{"Min", &Gains[i].Minimum},
                                 {"Max", &Gains[i].Maximum},
                                 {"Default", &Gains[i].Default},
                                 {"Step", &Gains[i].Step}};
        for (const RangeKey& key : keys) {
            LONG number = 0;
            if (FindParamValue(Text, Length, kRangeSections[i], key.Key, value) &&
                ParseDecimalValue(value, &number)) {
                *key.Field = number;
                // A Default from the file also becomes the current gain.
                if (key.Field == &Gains[i].Default) {
                    Gains[i].Current = number;
                }
            }
        }
    }
}

// The file's size, or Limit when it is larger or its size cannot be had.
ULONG FileSizeUpTo(HANDLE File, ULONG Limit) {
    PAGED_CODE();
    FILE_STANDARD_INFORMATION info = {};
    IO_STATUS_BLOCK io = {};
    // A failed query, a negative size or a size above Limit all give Limit, so the buffer never
    // exceeds Limit and a larger file is cut off there.
    if (!NT_SUCCESS(ZwQueryInformationFile(File, &io, &info, sizeof(info), FileStandardInformation)) ||
        info.EndOfFile.QuadPart < 0 || info.EndOfFile.QuadPart > Limit) {
        return Limit;
    }
    return static_cast<ULONG>(info.EndOfFile.QuadPart);
}

// Reads the file from its start into Buffer, up to Capacity bytes.
NTSTATUS ReadWholeFile(HANDLE File, PUCHAR Buffer, ULONG Capacity, PULONG Length) {
    PAGED_CODE();
    *Length = 0;
    // Reads at explicit offsets until Capacity is filled, end of file is reported, or a read
    // returns nothing. A failing read returns its status, with Length holding the bytes read so
    // far.
    while (*Length < Capacity) {
        IO_STATUS_BLOCK io = {};
        LARGE_INTEGER offset;
        offset.QuadPart = *Length;
        const NTSTATUS status = ZwReadFile(File, nullptr, nullptr, nullptr, &io, Buffer + *Length,
                                           Capacity - *Length, &offset, nullptr);
        if (status == STATUS_END_OF_FILE || (NT_SUCCESS(status) && io.Information == 0)) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        *Length += static_cast<ULONG>(io.Information);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ReadParamFile(WhiteBalanceGainSetting Gains[3]) {
    PAGED_CODE();
    // The path is fixed; if the file is absent, the open failure is returned and the gains stay as
    // they were.
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\SystemRoot\\QXDRVER.CFG");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io = {};
    NTSTATUS status =
        ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                     FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG capacity = FileSizeUpTo(file, kParamFileMaxBytes);
    // An empty file still gets a one-byte block; the read loop then never runs, Length stays 0 and
    // no key is found.
    PoolBlock text(capacity != 0 ? capacity : 1, kTagParamFile);
    ULONG length = 0;
    status = text ? ReadWholeFile(file, text.As<UCHAR>(), capacity, &length) : STATUS_INSUFFICIENT_RESOURCES;
    // The handle is closed before parsing, whether or not the read succeeded.
    ZwClose(file);
    if (NT_SUCCESS(status)) {
        // Only text read without error is applied; on a read failure the gains are left untouched.
        ApplyParamText(text.As<char>(), length, Gains);
    }
    return status;
}
