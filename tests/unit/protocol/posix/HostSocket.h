#pragma once
// What the test host needs that the platforms name differently.

#include "NativeSocket.h"

#include <string>

constexpr int iHostShutSend = SHUT_WR;

// A device-switch script that makes the file.
inline std::string HostShell_MakeFile(const std::string& strPath)
{
    return "touch " + strPath;
}
