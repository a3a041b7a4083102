// Values of the file-converting subcommands' options: a frame size and a plain integer, each read
// strictly, with a one-line reason naming the command and the option when it is not one.
#pragma once

#include <string>

namespace host {

// "WIDTHxHEIGHT" (or "WIDTHXHEIGHT"), each side 1 to the image code's largest picture side.
bool ParseFrameSize(const char* command, const std::string& text, int* width, int* height,
                    std::string* error);

// A decimal integer, optionally signed, between `low` and `high`.
bool ParseInteger(const char* command, const char* option, const std::string& text, int low, int high,
                  int* value, std::string* error);

}  // namespace host
