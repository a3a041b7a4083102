// The parameter file "\SystemRoot\QXDRVER.CFG": an 8-bit text file that overrides the white-balance gain
// variables ("[RegAddr]": "WB_RGain", "WB_GGain", "WB_BGain", hexadecimal) and the gains' ranges
// ("[WB_R_Setting]", "[WB_G_Setting]", "[WB_B_Setting]": "Min", "Max", "Default", "Step", decimal).
#pragma once

#include <ntddk.h>

#include "driver/camera/format_tables.h"

// The file is small; a larger one is read up to this many bytes.
inline constexpr ULONG kParamFileMaxBytes = 64 * 1024;
inline constexpr ULONG kTagParamFile = PoolTag("TcPf");

// Red, green, blue: variables 0xA34E, 0xA34F, 0xA350; range 0 to 255, default (and current) 128, step 8.
void LoadBuiltInGainSettings(WhiteBalanceGainSetting Gains[3]);

// Overrides the gains with what the file holds; whatever it lacks (the file, a section, a key, a
// readable value) stays as it was. STATUS_SUCCESS when the file was read, else the open or read failure
// or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ReadParamFile(WhiteBalanceGainSetting Gains[3]);

// The line rules, on text in memory. Lines end at "\n" (a "\r" before it is dropped) and hold at most
// 255 characters. A key is found on a line of its section, before the next section header, when the
// line does not start with ";", contains the key, and has "=" right after the key's length; the value
// is the rest of the line. A line that is too long or a value of more than 15 characters ends the
// search. Value receives the terminated value; false when the key was not found.
inline constexpr ULONG kParamValueChars = 15;
bool FindParamValue(const char* Text, ULONG Length, const char* Section, const char* Key,
                    char Value[kParamValueChars + 1]);

// Up to 8 hexadecimal digits, most significant first, a space counting as 0. False for an empty value,
// a character that is no digit or space, or more than 8 characters.
bool ParseHexValue(const char* Value, PULONG Result);
// A decimal number with an optional sign, spaces around it allowed; false for anything else or a
// number beyond 32 bits.
bool ParseDecimalValue(const char* Value, PLONG Result);
