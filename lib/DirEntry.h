#pragma once

#include "lib/String.h"

// Directory entries and path forms of the wide-character file functions.
class clDirEntry
{
public:
    // The extended-length form ("\\?\" or "\\?\UNC") that lifts the classic path length limit;
    // relative paths only get their separators turned into backslashes.
    static clString TransformPath(const char* cpPath);
};
