#pragma once
// Setting and clearing an environment variable of the test process.

#include <cstdlib>

inline void SetTestEnvironment(const char* pszName, const char* pszValue)
{
    ::setenv(pszName, pszValue, 1);
}

inline void ClearTestEnvironment(const char* pszName)
{
    ::unsetenv(pszName);
}
