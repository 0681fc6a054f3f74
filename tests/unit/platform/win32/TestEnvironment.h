#pragma once
// Setting and clearing an environment variable of the test process (the wide block the daemon reads).

#include "lib/String.h"

#include <windows.h>

#include <cstring>

inline void SetTestEnvironment(const char* pszName, const char* pszValue)
{
    SetEnvironmentVariableW(Utf8ToWide(pszName, std::strlen(pszName)).c_str(),
                            Utf8ToWide(pszValue, std::strlen(pszValue)).c_str());
}

inline void ClearTestEnvironment(const char* pszName)
{
    SetEnvironmentVariableW(Utf8ToWide(pszName, std::strlen(pszName)).c_str(), nullptr);
}
