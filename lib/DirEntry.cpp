/*
 * Turns a path into its extended-length Windows form by picking a prefix for network or drive
 * paths, then unifying the separators in one last pass.
 */
#include "lib/DirEntry.h"

#include <cstring>
#include <string>

#include "lib/Exception.h"

clString clDirEntry::TransformPath(const char* cpPath)
{
    if (cpPath == nullptr)
        throw clXDirTree("clDirEntry::TransformPath(): cpPath == NULL");

    std::string strResult;
    if ((cpPath[0] == '/' || cpPath[0] == '\\') && cpPath[1] == cpPath[0])
    {
        // Network path: the second separator stays as the one after "UNC".
        strResult = "\\\\?\\UNC";
        strResult += cpPath + 1;
    }
    else if (strstr(cpPath, ":\\") != nullptr || strstr(cpPath, ":/") != nullptr)
    {
        strResult = "\\\\?\\";
        strResult += cpPath;
    }
    else
    {
        strResult = cpPath;
    }
    // Running last, this also converts separators copied from the input: "//srv/share" ends as
    // "\\?\UNC\srv\share".
    for (char& c : strResult)
    {
        if (c == '/')
            c = '\\';
    }
    return clString(strResult.c_str());
}
