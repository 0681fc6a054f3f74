#pragma once
// What the test host needs that the platforms name differently.

#include "NativeSocket.h"

#include <string>

constexpr int iHostShutSend = SD_SEND;

// A device-switch script that makes the file (cmd.exe runs it).
inline std::string HostShell_MakeFile(const std::string& strPath)
{
    return "type nul > " + strPath;
}
