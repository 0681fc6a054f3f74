#pragma once
// What the Windows device engines share: the PCM rates they probe a device for, the one-line error
// report every engine writes when a stream or a driver fails, and the scaling of real samples.
// Header-only, so that each engine library can use it without linking the other.

#include "lib/LogFile.h"
#include "lib/String.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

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

// A real sample (full scale +-1.0) as a left-aligned 32-bit sample: the integer part of d * 2^31; values
// at or beyond +-1.0 saturate at the 32-bit limits, NaN is silence.
inline int32_t WinSampleFromReal(double d) noexcept
{
    if (std::isnan(d))
        return 0;
    if (d >= 1.0)
        return std::numeric_limits<int32_t>::max();
    if (d <= -1.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d * 2147483648.0);
}
