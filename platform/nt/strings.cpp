// Counted strings, the safe string routines and their printf-style formatter.
#include <cstdarg>

#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// Collects formatted characters up to a capacity and remembers whether any were cut.
template <class Ch>
struct Sink {
    // Bounded target, ignored when grow is set. BoundedPrintf sets capacity one below the buffer's
    // character count, so out[length] stays free for the terminator it writes afterwards.
    Ch* out = nullptr;
    size_t capacity = 0;  // characters, without the terminator
    // Characters stored so far. In the bounded form it never exceeds capacity, so it is also the
    // index of the next free slot.
    size_t length = 0;
    // Set once any character is dropped; callers map it to STATUS_BUFFER_OVERFLOW. Formatting
    // continues after the cut, so later arguments are still read in order.
    bool cut = false;
    std::basic_string<Ch>* grow = nullptr;  // unbounded form

    void Put(char32_t c) {
        // A narrow sink cannot hold code points above 0xFF, so those become '?'. For example,
        // 0x263A written to a char sink comes out as '?', while 0xE9 is kept as the single byte
        // 0xE9.
        Ch ch = (sizeof(Ch) == 1 && c > 0xFF) ? Ch('?') : Ch(c);
        // The growing form never cuts and never looks at out or capacity.
        if (grow != nullptr) {
            grow->push_back(ch);
        } else if (length < capacity) {
            out[length++] = ch;
        } else {
            // Every character past capacity is dropped, not just the first, so the stored text is
            // exactly the first capacity characters.
            cut = true;
        }
    }
};

// One conversion spec's flags, width, precision and modifiers. FormatLoop builds a fresh Field for
// each '%', so nothing carries over between conversions.
struct Field {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    // -1 means no precision was given; a bare '.' sets 0.
    int precision = -1;
    // ParseField steps 'l' to 1 and a second 'l' to 2. Only size 2 makes PutInteger read a 64-bit
    // argument.
    int size = 0;         // 0 int, 1 long (32 bits, as on Windows), 2 64 bits, -1 short, -2 char
    bool wide = false;    // 'w' or 'l' before a character or string conversion
    bool narrow = false;  // 'h' before a character or string conversion
};

// va_list wrapped so helpers can take arguments by reference on every ABI.
struct Args {
    // Every va_arg in ParseField, PutInteger, PutText and FormatLoop advances this one copy.
    // Arguments are therefore consumed strictly in format order, with '*' widths taken before the
    // value they size.
    va_list ap;
};

// Pads with spaces only; zero padding for numbers is written inside PutNumber. A count of zero or
// below writes nothing.
template <class Ch>
void Pad(Sink<Ch>& sink, int count) {
    for (int i = 0; i < count; i++) {
        sink.Put(' ');
    }
}

// Writes length characters, cut to the precision and padded with spaces to the width on the side
// away from the '-' flag. Example: "%-5.2s" with "abcd" writes "ab" and then three spaces.
template <class Ch, class Str>
void PutString(Sink<Ch>& sink, const Field& field, const Str* s, size_t length) {
    // A null pointer prints as "(null)", still subject to width and precision. The recursive call
    // uses the char instantiation.
    if (s == nullptr) {
        static const char kNull[] = "(null)";
        PutString(sink, field, kNull, 6);
        return;
    }
    if (field.precision >= 0 && (size_t)field.precision < length) {
        length = (size_t)field.precision;
    }
    int padding = field.width > (int)length ? field.width - (int)length : 0;
    if (!field.left) {
        Pad(sink, padding);
    }
    for (size_t i = 0; i < length; i++) {
        // Going through the unsigned type keeps a byte such as 0xE9 from sign-extending into a
        // huge value before Sink::Put narrows it.
        sink.Put((char32_t)(std::make_unsigned_t<Str>)s[i]);
    }
    if (field.left) {
        Pad(sink, padding);
    }
}

// Counts elements up to the terminator; a null pointer yields 0.
template <class Str>
size_t Length(const Str* s) {
    size_t n = 0;
    while (s != nullptr && s[n] != 0) {
        n++;
    }
    return n;
}

// Collects digits least significant first, then writes the sign or 0x prefix, the padding and the
// reversed digits. Example: 255 in base 16 with width 6 and the '#' and '0' flags gives digits
// "ff" and prefix "0x". That is a total of 4, so padding is 2 and the output is "0x00ff".
template <class Ch>
void PutNumber(Sink<Ch>& sink, const Field& field, uint64_t magnitude, bool negative, unsigned base,
               bool upper) {
    char digits[32];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The do-while loop makes zero still produce the single digit "0".
    do {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // Precision is a minimum digit count. The zeros are appended here because the buffer is
    // written out reversed.
    while (n < field.precision) {
        digits[n++] = '0';
    }
    char prefix[3] = {};
    int p = 0;
    if (negative) {
        prefix[p++] = '-';
    } else if (field.plus) {
        prefix[p++] = '+';
    } else if (field.space) {
        prefix[p++] = ' ';
    }
    if (field.alternate && base == 16) {
        prefix[p++] = '0';
        prefix[p++] = upper ? 'X' : 'x';
    }
    int total = n + p;
    int padding = field.width > total ? field.width - total : 0;
    // '0' is ignored when '-' is set or a precision is given. Zeros go after the prefix, so -42
    // with "%05d" gives "-0042".
    bool zeros = field.zero && !field.left && field.precision < 0;
    // Space padding goes before the prefix, so -42 with "%5d" gives "  -42".
    if (!field.left && !zeros) {
        Pad(sink, padding);
    }
    for (int i = 0; i < p; i++) {
        sink.Put(prefix[i]);
    }
    if (zeros) {
        for (int i = 0; i < padding; i++) {
            sink.Put('0');
        }
    }
    while (n > 0) {
        sink.Put(digits[--n]);
    }
    if (field.left) {
        Pad(sink, padding);
    }
}

// Reads flags, then width, then precision, then length modifiers, in that fixed order. It returns
// a pointer to the conversion character. Any '*' value is pulled from args at the point it
// appears.
template <class Ch>
const Ch* ParseField(const Ch* f, Field& field, Args& args) {
    for (;; f++) {
        if (*f == '-') {
            field.left = true;
        } else if (*f == '0') {
            field.zero = true;
        } else if (*f == '+') {
            field.plus = true;
        } else if (*f == ' ') {
            field.space = true;
        } else if (*f == '#') {
            field.alternate = true;
        } else {
            break;
        }
    }
    if (*f == '*') {
        field.width = va_arg(args.ap, int);
        // A negative '*' width means left-justify, using its magnitude as the width.
        if (field.width < 0) {
            field.left = true;
            field.width = -field.width;
        }
        f++;
    }
    while (*f >= '0' && *f <= '9') {
        field.width = field.width * 10 + (*f++ - '0');
    }
    if (*f == '.') {
        f++;
        // A bare '.' means precision 0, so "%.s" prints none of the string.
        field.precision = 0;
        if (*f == '*') {
            // A negative '*' precision stays negative and so acts as if no precision was given,
            // both in PutString and in PutNumber.
            field.precision = va_arg(args.ap, int);
            f++;
        }
        while (*f >= '0' && *f <= '9') {
            field.precision = field.precision * 10 + (*f++ - '0');
        }
    }
    // Modifiers may stack in any order. "ll" steps size 1 to 2 and "hh" steps -1 to -2. "I64" and
    // "I32" also consume their digits. 'l' and 'w' additionally mark character and string
    // conversions as wide.
    for (;;) {
        if (*f == 'l') {
            field.size = field.size == 1 ? 2 : 1;
            field.wide = true;
        } else if (*f == 'h') {
            field.size = field.size == -1 ? -2 : -1;
            field.narrow = true;
        } else if (*f == 'w') {
            field.wide = true;
        } else if (*f == 'z' || *f == 'j' || *f == 't') {
            field.size = 2;
        } else if (*f == 'I' && f[1] == '6' && f[2] == '4') {
            field.size = 2;
            f += 2;
        } else if (*f == 'I' && f[1] == '3' && f[2] == '2') {
            field.size = 1;
            f += 2;
        } else if (*f == 'I') {
            field.size = 2;
        } else {
            break;
        }
        f++;
    }
    return f;
}

// Reads a 32- or 64-bit argument and masks it to the requested size. For %d and %i it then
// sign-extends from that size to split sign from magnitude before calling PutNumber.
template <class Ch>
void PutInteger(Sink<Ch>& sink, const Field& field, Ch conversion, Args& args) {
    bool isSigned = conversion == 'd' || conversion == 'i';
    uint64_t raw;
    if (field.size == 2) {
        raw = va_arg(args.ap, unsigned long long);
    } else {
        // Arguments narrower than int arrive promoted, so a 32-bit read is used for short and char
        // too, and the value is masked afterwards.
        raw = (unsigned int)va_arg(args.ap, unsigned int);
        if (field.size == -1) {
            raw &= 0xFFFF;
        } else if (field.size == -2) {
            raw &= 0xFF;
        }
    }
    bool negative = false;
    if (isSigned) {
        // Example: %hd given 0xFFFF masks to 0xFFFF, which int16_t reads as -1. That sets
        // negative, with magnitude 1.
        int64_t value = field.size == 2    ? (int64_t)raw
                        : field.size == -1 ? (int64_t)(int16_t)raw
                        : field.size == -2 ? (int64_t)(int8_t)raw
                                           : (int64_t)(int32_t)raw;
        negative = value < 0;
        // Negating in unsigned arithmetic yields the magnitude even for the most negative int64_t,
        // whose signed negation would overflow.
        raw = negative ? 0 - (uint64_t)value : (uint64_t)value;
    }
    // %u, %x, %X and %o print the masked raw bits as unsigned; %x of -1 gives ffffffff.
    unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    PutNumber(sink, field, raw, negative, base, conversion == 'X');
}

// Windows conventions: a plain %s/%c takes the format's own character width, %S/%C the other one.
template <class Ch>
void PutText(Sink<Ch>& sink, const Field& field, Ch conversion, Args& args) {
    // In a WCHAR format, %s reads a WCHAR string and %S a char string; in a char format this is
    // reversed. 'l' or 'w' forces wide and 'h' forces narrow, whatever the case of the conversion.
    bool upper = conversion == 'S' || conversion == 'C';
    bool wideArg = sizeof(Ch) == 2 ? !upper : upper;
    if (field.wide) {
        wideArg = true;
    } else if (field.narrow) {
        wideArg = false;
    }
    if (conversion == 'c' || conversion == 'C') {
        // Characters are promoted to int when passed variadically, so they are read as int and
        // masked to 16 or 8 bits.
        char32_t c = (char32_t)va_arg(args.ap, int);
        c = wideArg ? (c & 0xFFFF) : (c & 0xFF);
        // Passed as a one-character string so width and precision handling live in one place;
        // precision 0 prints nothing.
        PutString(sink, field, &c, 1);
        return;
    }
    if (wideArg) {
        const WCHAR* s = va_arg(args.ap, const WCHAR*);
        PutString(sink, field, s, Length(s));
    } else {
        const char* s = va_arg(args.ap, const char*);
        PutString(sink, field, s, Length(s));
    }
}

// Copies literal characters and hands each '%' spec to ParseField, then to the matching writer. A
// format that ends inside a spec stops output at that point.
template <class Ch>
void FormatLoop(Sink<Ch>& sink, const Ch* f, Args& args) {
    while (*f != 0) {
        if (*f != '%') {
            sink.Put((char32_t)(std::make_unsigned_t<Ch>)*f++);
            continue;
        }
        f++;
        // Only a '%' immediately after '%' is a literal percent.
        if (*f == '%') {
            sink.Put('%');
            f++;
            continue;
        }
        Field field;
        f = ParseField(f, field, args);
        Ch conversion = *f;
        if (conversion == 0) {
            return;
        }
        f++;
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                PutInteger(sink, field, conversion, args);
                break;
            case 'p': {
                // %p prints 16 uppercase hex digits with leading zeros, and width and flags still
                // apply. A null pointer shows as 0000000000000000.
                Field p = field;
                p.precision = 16;
                PutNumber(sink, p, (uint64_t)(uintptr_t)va_arg(args.ap, void*), false, 16, true);
                break;
            }
            case 'c':
            case 'C':
            case 's':
            case 'S':
                PutText(sink, field, conversion, args);
                break;
            // %wZ takes a UNICODE_STRING and plain %Z an ANSI_STRING. Length is in bytes, so it is
            // halved for the wide form, and no terminator is needed. A null struct or null Buffer
            // prints "(null)".
            case 'Z':
                if (field.wide) {
                    PCUNICODE_STRING s = va_arg(args.ap, PCUNICODE_STRING);
                    PutString(sink, field, s ? s->Buffer : nullptr, s ? s->Length / sizeof(WCHAR) : 0);
                } else {
                    PCANSI_STRING s = va_arg(args.ap, PCANSI_STRING);
                    PutString(sink, field, s ? reinterpret_cast<const char*>(s->Buffer) : nullptr,
                              s ? s->Length : 0);
                }
                break;
            // This reads no argument for the conversion itself.
            default:  // unknown conversion: shown as written
                sink.Put('%');
                sink.Put((char32_t)conversion);
                break;
        }
    }
}

// Formats from a va_copy, so the caller's list is not advanced and stays the caller's to end.
template <class Ch>
void FormatInto(Sink<Ch>& sink, const Ch* f, va_list list) {
    Args args;
    va_copy(args.ap, list);
    FormatLoop(sink, f, args);
    va_end(args.ap);
}

// cbDestination is in bytes and count in whole characters. One slot is held back, so output is
// always terminated. A cut keeps the truncated text and returns STATUS_BUFFER_OVERFLOW. Example:
// 10 bytes of WCHAR is 5 characters, so at most 4 are formatted.
template <class Ch>
NTSTATUS BoundedPrintf(Ch* destination, size_t cbDestination, const Ch* format, va_list args) {
    size_t count = cbDestination / sizeof(Ch);
    // A buffer of zero characters (for example 1 byte for WCHAR) cannot even hold the terminator,
    // so it is rejected and left untouched.
    if (destination == nullptr || count == 0 || format == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Sink<Ch> sink;
    sink.out = destination;
    sink.capacity = count - 1;
    FormatInto(sink, format, args);
    destination[sink.length] = 0;
    return sink.cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Copies source in starting at index start, which is the existing length for the Cat forms, and
// stops one slot short of the end to leave room for the terminator. Example: a 4-character buffer,
// start 1, source "xyz": x and y land at 1 and 2, then 'z' meets i == 3. The buffer is terminated
// there and STATUS_BUFFER_OVERFLOW is returned.
template <class Ch>
NTSTATUS BoundedCopy(Ch* destination, size_t cbDestination, const Ch* source, size_t start) {
    size_t count = cbDestination / sizeof(Ch);
    // start must leave at least one slot, for the terminator.
    if (destination == nullptr || source == nullptr || count == 0 || start >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t i = start;
    for (; *source != 0; source++) {
        if (i == count - 1) {
            destination[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        destination[i++] = *source;
    }
    destination[i] = 0;
    return STATUS_SUCCESS;
}

// Looks for a terminator within the first cbMax bytes and returns its position as a byte length.
// If none is found inside the bound, it reports 0 and fails, which makes the Cat routines refuse
// an unterminated destination.
template <class Ch>
NTSTATUS BoundedLength(const Ch* s, size_t cbMax, size_t* cbLength) {
    size_t count = cbMax / sizeof(Ch);
    if (s == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (size_t i = 0; i < count; i++) {
        if (s[i] == 0) {
            if (cbLength != nullptr) {
                *cbLength = i * sizeof(Ch);
            }
            return STATUS_SUCCESS;
        }
    }
    if (cbLength != nullptr) {
        *cbLength = 0;
    }
    return STATUS_INVALID_PARAMETER;
}

// Writes a terminator only when a WCHAR slot is spare past Length. A string filled exactly to
// MaximumLength is left without one, which counted strings allow.
void Terminate(PUNICODE_STRING s) {
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) {
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
    }
}

// bytes and Length are both byte counts. The sum is checked against MaximumLength before any copy,
// so a failure leaves the destination unchanged. memmove tolerates a source that overlaps the
// destination buffer.
NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, size_t bytes) {
    if (destination->Length + bytes > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = (USHORT)(destination->Length + bytes);
    Terminate(destination);
    return STATUS_SUCCESS;
}

}  // namespace

// Counts WCHARs, not bytes.
size_t WideLength(PCWSTR s) {
    return Length(s);
}

// Takes Length bytes, halved to characters, and ignores any terminator. A null struct or null
// Buffer gives an empty string.
std::u16string ToU16(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

std::u16string ToU16(PCWSTR s) {
    if (s == nullptr) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(s), Length(s));
}

// One-to-one upcasing over a few fixed ranges only. ASCII letters and 0xE0–0xFE except 0xF7 move
// down by 32. 0xFF maps to 0x178. Odd code points in 0x100–0x17F, apart from four, drop to the
// even one below, so 0x101 becomes 0x100. 0x3B1–0x3C9 except 0x3C2, and 0x430–0x44F, also move
// down by 32. Anything else is returned unchanged.
char16_t Upcase(char16_t c) {
    if (c >= u'a' && c <= u'z') {
        return (char16_t)(c - 32);
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return (char16_t)(c - 32);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c >= 0x100 && c <= 0x17F && (c & 1) && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        return (char16_t)(c - 1);
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) {
        return (char16_t)(c - 32);
    }
    if (c >= 0x430 && c <= 0x44F) {
        return (char16_t)(c - 32);
    }
    return c;
}

std::u16string Upcased(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) {
        c = Upcase(c);
    }
    return out;
}

// Since Upcase never changes length, strings of unequal size differ at once. Otherwise they are
// compared code unit by code unit after upcasing.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (Upcase(a[i]) != Upcase(b[i])) {
            return false;
        }
    }
    return true;
}

// Unbounded form: the sink grows a std::string, so nothing is ever cut.
std::string FormatNarrow(const char* format, va_list args) {
    std::string out;
    Sink<char> sink;
    sink.grow = &out;
    FormatInto(sink, format, args);
    return out;
}

}  // namespace detail

// Decodes UTF-8 into UTF-16 by the lead byte's bit pattern. A bad lead byte becomes U+FFFD and
// decoding moves on one byte. Only the low six bits of each following byte are used.
std::u16string ToU16(std::string_view utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        char32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c, extra = 0;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F, extra = 1;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F, extra = 2;
        } else if ((c >> 3) == 30) {
            cp = c & 0x07, extra = 3;
        } else {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        // A sequence that would run past the end emits one U+FFFD and ends decoding. For example,
        // a 3-byte lead in one of the last two positions does this.
        if (i + extra >= utf8.size()) {
            out.push_back(0xFFFD);
            break;
        }
        for (int k = 1; k <= extra; k++) {
            cp = (cp << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        }
        i += 1 + extra;
        // Code points above the BMP become a surrogate pair. 0x1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
    }
    return out;
}

// Joins a valid high/low surrogate pair into one code point, then encodes by range into 1 to 4
// bytes. A surrogate without its partner is encoded on its own as three bytes.
std::string ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Example: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, encoded as
            // four bytes.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace ntsim

using namespace ntsim::detail;

// Points at the caller's buffer without copying. Length excludes the terminator and MaximumLength
// counts it. The 0xFFFC cap keeps Length plus one WCHAR within USHORT. A null source gives an
// empty string with a null Buffer.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t bytes = SourceString ? std::min<size_t>(WideLength(SourceString) * sizeof(WCHAR), 0xFFFC) : 0;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = SourceString ? (USHORT)(bytes + sizeof(WCHAR)) : 0;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Points at the caller's bytes without copying. The 0xFFFE cap keeps Length plus the terminator
// within USHORT.
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    size_t bytes = SourceString ? std::min<size_t>(std::strlen(SourceString), 0xFFFE) : 0;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = SourceString ? (USHORT)(bytes + 1) : 0;
    DestinationString->Buffer = reinterpret_cast<PCHAR>(const_cast<char*>(SourceString));
}

// Copies at most MaximumLength bytes, rounded down to whole WCHARs; for example, a 10-byte source
// into MaximumLength 7 copies 6. A null source or null Buffer just sets the destination's Length
// to 0.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    bytes &= (USHORT)~1u;
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    Terminate(DestinationString);
}

// A null source appends nothing and succeeds.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    return Append(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

// An empty or null source succeeds without touching the destination.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == nullptr || Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    return Append(Destination, Source->Buffer, Source->Length);
}

// Compares up to the shorter length and returns the difference of the first unequal code units,
// after Upcase when asked. Otherwise it returns the difference in character counts, so "ab"
// against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n1 && i < n2; i++) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b) {
            return (LONG)a - (LONG)b;
        }
    }
    return (LONG)n1 - (LONG)n2;
}

// Differing byte lengths answer false before any characters are compared.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    return String1->Length == String2->Length &&
           RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return Upcase(SourceCharacter);
}

// Narrows each WCHAR, turning code units above 0xFF into '?'. When allocating, it takes n+1 bytes
// of paged pool under kRtlStringTag, which RtlFreeAnsiString releases. Without allocation, text
// that is too long is cut to MaximumLength-1 characters and terminated, and STATUS_BUFFER_OVERFLOW
// is returned. Length in bytes equals the character count here.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    size_t n = SourceString->Length / sizeof(WCHAR);
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        // n+1 must fit in the USHORT MaximumLength.
        if (n + 1 > 0xFFFF) {
            return STATUS_INVALID_PARAMETER;
        }
        auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, ntsim::kRtlStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)(n + 1);
    } else if (n >= DestinationString->MaximumLength) {
        // There is no room even for the terminator, so nothing is written.
        if (DestinationString->MaximumLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        n = DestinationString->MaximumLength - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; i++) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = (CHAR)(c > 0xFF ? '?' : c);
    }
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = (USHORT)n;
    return status;
}

// Widens each byte as unsigned, so 0xE9 becomes 0x00E9. Text plus terminator must fit in 0xFFFE
// bytes. Without allocation, text that does not fit returns STATUS_BUFFER_OVERFLOW with nothing
// written. The terminator is added only if a WCHAR is spare.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    size_t n = SourceString->Length;
    size_t bytes = (n + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, ntsim::kRtlStringTag));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)bytes;
    } else if (n * sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; i++) {
        DestinationString->Buffer[i] = (UCHAR)SourceString->Buffer[i];
    }
    DestinationString->Length = (USHORT)(n * sizeof(WCHAR));
    Terminate(DestinationString);
    return STATUS_SUCCESS;
}

// Frees under kRtlStringTag, matching RtlAnsiStringToUnicodeString's allocation, then zeroes the
// struct so a repeated call frees nothing.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, ntsim::kRtlStringTag);
    }
    *UnicodeString = UNICODE_STRING{};
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        ExFreePoolWithTag(AnsiString->Buffer, ntsim::kRtlStringTag);
    }
    *AnsiString = ANSI_STRING{};
}

// Skips spaces and tabs and takes one sign. When Base is 0 it picks the base from a 0x, 0o or 0b
// prefix. Digits then accumulate until the first one not valid in that base. No digits still
// succeeds with 0, and overflow wraps in ULONG. Example: "  -0x1F" with Base 0 gives 31, negated
// to 0xFFFFFFE1.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    std::u16string s = ToU16(String);
    size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) {
        i++;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) {
        negative = s[i++] == u'-';
    }
    if (Base == 0) {
        Base = 10;
        // A prefix needs a character after the '0', so a lone "0" reads as decimal zero.
        if (i + 1 < s.size() && s[i] == u'0') {
            char16_t p = s[i + 1];
            Base = (p == u'x' || p == u'X')   ? 16
                   : (p == u'o' || p == u'O') ? 8
                   : (p == u'b' || p == u'B') ? 2
                                              : 10;
            if (Base != 10) {
                i += 2;
            }
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG value = 0;
    for (; i < s.size(); i++) {
        char16_t c = Upcase(s[i]);
        // 99 marks a non-digit so that it fails the check against every allowed base.
        ULONG digit = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : 99;
        if (digit >= Base) {
            break;
        }
        value = value * Base + digit;
    }
    *Value = negative ? 0u - value : value;
    return STATUS_SUCCESS;
}

// Builds digits least significant first (up to 32 in base 2), then writes them reversed. Only the
// digits must fit; the terminator is added if a WCHAR is spare. Example: 255 in base 16 gives "FF"
// with Length 4.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    char16_t digits[33];
    int n = 0;
    do {
        digits[n++] = u"0123456789ABCDEF"[Value % Base];
        Value /= Base;
    } while (Value != 0);
    if ((size_t)n * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (int i = 0; i < n; i++) {
        String->Buffer[i] = digits[n - 1 - i];
    }
    String->Length = (USHORT)(n * sizeof(WCHAR));
    Terminate(String);
    return STATUS_SUCCESS;
}

// Unlike the RtlStringCb forms, all of MaximumLength is usable for text and no terminator is
// written. Length reports how much fit, and a cut returns STATUS_BUFFER_OVERFLOW while keeping the
// truncated text.
NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, va_list Args) {
    // A null Buffer is accepted only with MaximumLength 0; then any non-empty output reports
    // STATUS_BUFFER_OVERFLOW.
    if (DestinationString == nullptr || Format == nullptr ||
        (DestinationString->Buffer == nullptr && DestinationString->MaximumLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    Sink<WCHAR> sink;
    sink.out = DestinationString->Buffer;
    sink.capacity = DestinationString->MaximumLength / sizeof(WCHAR);
    FormatInto(sink, Format, Args);
    DestinationString->Length = (USHORT)(sink.length * sizeof(WCHAR));
    return sink.cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlUnicodeStringVPrintf(DestinationString, Format, args);
    va_end(args);
    return status;
}

// cbDestination is in bytes; see BoundedPrintf for the truncation rules.
NTSTATUS RtlStringCbPrintfW(PWSTR Destination, size_t cbDestination, PCWSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = BoundedPrintf(Destination, cbDestination, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbVPrintfA(char* Destination, size_t cbDestination, const char* Format, va_list Args) {
    return BoundedPrintf(Destination, cbDestination, Format, Args);
}

NTSTATUS RtlStringCbPrintfA(char* Destination, size_t cbDestination, const char* Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = BoundedPrintf(Destination, cbDestination, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbCopyW(PWSTR Destination, size_t cbDestination, PCWSTR Source) {
    return BoundedCopy(Destination, cbDestination, Source, 0);
}

NTSTATUS RtlStringCbCopyA(char* Destination, size_t cbDestination, const char* Source) {
    return BoundedCopy(Destination, cbDestination, Source, 0);
}

// Finds the existing length, in bytes, within the buffer and copies the source in after it. A
// destination with no terminator inside cbDestination is rejected untouched.
NTSTATUS RtlStringCbCatW(PWSTR Destination, size_t cbDestination, PCWSTR Source) {
    size_t used = 0;
    if (!NT_SUCCESS(BoundedLength<WCHAR>(Destination, cbDestination, &used))) {
        return STATUS_INVALID_PARAMETER;
    }
    return BoundedCopy(Destination, cbDestination, Source, used / sizeof(WCHAR));
}

// used is already a character index here, since a char is one byte.
NTSTATUS RtlStringCbCatA(char* Destination, size_t cbDestination, const char* Source) {
    size_t used = 0;
    if (!NT_SUCCESS(BoundedLength<char>(Destination, cbDestination, &used))) {
        return STATUS_INVALID_PARAMETER;
    }
    return BoundedCopy(Destination, cbDestination, Source, used);
}

// The length comes back in bytes and excludes the terminator.
NTSTATUS RtlStringCbLengthW(PCWSTR String, size_t cbMax, size_t* cbLength) {
    return BoundedLength(String, cbMax, cbLength);
}

NTSTATUS RtlStringCbLengthA(const char* String, size_t cbMax, size_t* cbLength) {
    return BoundedLength(String, cbMax, cbLength);
}
