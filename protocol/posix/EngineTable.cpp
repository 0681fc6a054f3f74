/*
 * Pairs each engine name with the EngineTable_New instance for its class. The ALSA entry exists in
 * builds that define ORVANE_HAVE_ALSA; the span returned views a static array.
 */
#include "protocol/EngineTable.h"

#ifdef ORVANE_HAVE_ALSA
#include "alsa/AlsaEngine.h"
#endif
#include "audio/NullEngine.h"
#include "win/ASIOEngine/ASIOEngine.h"
#include "win/WinEngine.h"

// ASIO and WASAPI run on the virtual hardware here.
static const stEngineKind Kinds[] = {
    {"asio", EngineTable_New<clASIOEngine>},
    {"wasapi", EngineTable_New<clWinEngine>},
#ifdef ORVANE_HAVE_ALSA
    {"alsa", EngineTable_New<clAlsaEngine>},
#endif
    {"null", EngineTable_New<clNullEngine>},
};

std::span<const stEngineKind> EngineTable_Kinds()
{
    return Kinds;
}
