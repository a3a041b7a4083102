/*
 * Reads option text strictly. ParseWhole accepts only a span made entirely of decimal digits, with
 * an optional leading sign, and both public parsers build on it, reporting a failure as one line
 * that names the command and the option.
 */
#include "host/option_values.h"

#include <charconv>

#include "driver/image/picture_limits.h"

namespace host {
namespace {

// Reads a whole decimal number from text[begin, end).
bool ParseWhole(const std::string& text, size_t begin, size_t end, long* value) {
    // At most nine characters, so the value always fits a long; an empty span fails.
    if (begin >= end || end - begin > 9) {
        return false;
    }
    const char* first = text.data() + begin;
    const char* last = text.data() + end;
    if (*first == '+') {
        ++first;
    }
    // ptr == last rejects trailing text and from_chars rejects leading spaces, so "12a" and " 12"
    // both fail.
    const auto [ptr, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && ptr == last;
}

}  // namespace

bool ParseFrameSize(const char* command, const std::string& text, int* width, int* height,
                    std::string* error) {
    // Either case of x separates the sides: "640x480" gives w 640 and h 480. Signs are refused on
    // both sides, so "+640x480" and "640x-480" count as malformed.
    const size_t x = text.find_first_of("xX");
    long w = 0, h = 0;
    // Sides of more than six digits are no frame size at all, rather than one too large.
    if (x == std::string::npos || x > 6 || text.size() - x - 1 > 6 || text[0] == '-' || text[0] == '+' ||
        x + 1 >= text.size() || text[x + 1] == '-' || text[x + 1] == '+' || !ParseWhole(text, 0, x, &w) ||
        !ParseWhole(text, x + 1, text.size(), &h) || w <= 0 || h <= 0) {
        *error = std::string(command) + ": bad --size '" + text + "': expected WIDTHxHEIGHT, e.g. 640x480";
        return false;
    }
    // A well-formed size past the image code's limit gets its own message, apart from malformed
    // text.
    if (w > image::kMaxPictureSide || h > image::kMaxPictureSide) {
        *error = std::string(command) + ": --size " + text + " is larger than " +
                 std::to_string(image::kMaxPictureSide) + " pixels a side";
        return false;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

bool ParseInteger(const char* command, const char* option, const std::string& text, int low, int high,
                  int* value, std::string* error) {
    long parsed = 0;
    // low and high are both inclusive.
    if (!ParseWhole(text, 0, text.size(), &parsed) || parsed < low || parsed > high) {
        *error = std::string(command) + ": bad " + option + " '" + text + "': expected a whole number from " +
                 std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

}  // namespace host
