#pragma once
// The file-system steps of orvane-keygen, per platform (tools/posix/, tools/win32/). Each failure is
// reported on standard error, naming the path.

#include <string>

// Creates the folder when it is missing, readable by its owner only; false when it cannot be made
// or is not a folder.
bool KeyFiles_MakeDir(const std::string& strDir);
bool KeyFiles_Exists(const std::string& strPath);
// Writes the whole text into a new file, failing when it exists; a private file is readable by its
// owner only. A file it created but could not complete is removed.
bool KeyFiles_WriteNew(const std::string& strPath, bool bPrivate, const std::string& strText);
void KeyFiles_Remove(const std::string& strPath);
