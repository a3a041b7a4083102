// The pages' captions: a text file in the Windows directory that holds the user's language, refreshed
// from the language files shipped beside it whenever a page opens.
#pragma once

#include <windows.h>

#include <string>

// Windows directory + "\ZazaUVCb.ini".
std::string IniPath();

// The shipped file for a user language: "\ZAZA_2052.ini" (Chinese, PRC), "\ZAZA_04.ini" (Chinese,
// Taiwan), otherwise "\ZAZA_09.ini".
const char* LanguageIniName(LANGID language);

// Copies the file for the user's default language from the Windows directory over IniPath(). A missing
// source leaves IniPath() as it was.
void CopyLanguageIni();

// The caption of `key` in `section` of IniPath() (at most 60 bytes), or `fallback` when the file or the
// key is missing.
std::string ReadCaption(const char* section, const char* key, const char* fallback);

// Sets a dialog item's text to ReadCaption(section, key, fallback).
void SetCaption(HWND dialog, int item, const char* section, const char* key, const char* fallback);
