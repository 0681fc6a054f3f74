#pragma once

#include "lib/String.h"

// Access to the process environment, where every setting of the daemon lives.
class clEnvironment
{
public:
    // True when reading the variable yields at least one character.
    static bool IsSet(const char* cpName);
    // The variable's value; the empty text when it is not set.
    static clString GetValue(const char* cpName);
};
