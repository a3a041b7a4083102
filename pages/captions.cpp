/*
 * Keeps the pages' caption text in an INI file in the Windows directory. CopyLanguageIni
 * overwrites that file with the copy for the user's default language, and ReadCaption and
 * SetCaption read keys from it with a fallback text.
 */
#include "pages/captions.h"

namespace {

std::string WindowsDirectory() {
    char path[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryA(path, MAX_PATH);
    // When the buffer is too small, GetWindowsDirectoryA returns the size it needs, so n >=
    // MAX_PATH yields an empty path instead of truncated text.
    return n < MAX_PATH ? std::string(path, n) : std::string();
}

}  // namespace

std::string IniPath() {
    return WindowsDirectory() + "\\ZazaUVCb.ini";
}

const char* LanguageIniName(LANGID language) {
    switch (language) {
        case 2052:
            return "\\ZAZA_2052.ini";
        case 1028:
            return "\\ZAZA_04.ini";
        default:
            return "\\ZAZA_09.ini";
    }
}

void CopyLanguageIni() {
    const std::string source = WindowsDirectory() + LanguageIniName(GetUserDefaultLangID());
    CopyFileA(source.c_str(), IniPath().c_str(), FALSE);
}

std::string ReadCaption(const char* section, const char* key, const char* fallback) {
    char text[60] = {};
    // n counts the copied characters without the terminator, so at most 59 fit the 60-byte buffer.
    const DWORD n = GetPrivateProfileStringA(section, key, fallback, text, sizeof(text), IniPath().c_str());
    return std::string(text, n);
}

void SetCaption(HWND dialog, int item, const char* section, const char* key, const char* fallback) {
    SetDlgItemTextA(dialog, item, ReadCaption(section, key, fallback).c_str());
}
