#pragma once
// What the Windows device engines share: the PCM rates they probe a device for, and the one-line error
// report every engine writes when a stream or a driver fails. Header-only, so that each engine library
// can use it without linking the other.

#include "lib/LogFile.h"
#include "lib/String.h"

#include <array>
#include <cstdint>

// Probed in this order; the order is the order of the device format lists.
inline constexpr std::array<uint32_t, 18> g_aWinPCMRates = {
    32000,  44100,  48000,  64000,  88200,  96000,  128000,  176400,  192000,
    256000, 352800, 384000, 512000, 705600, 768000, 1024000, 1411200, 1536000};

// One '#' log line "<prefix> <where>: <what>"; never throws and changes nothing else.
inline void WinReportError(const clString& strLogPrefix, const char* pszWhere, const char* pszWhat) noexcept
{
    try
    {
        g_Log.Write('#', strLogPrefix + " " + pszWhere + ": " + pszWhat);
    }
    catch (...)
    {
        // The log line is all there is to report; a failure to build it has nowhere to go.
    }
}
