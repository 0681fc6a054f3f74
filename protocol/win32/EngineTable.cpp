/*
 * Pairs each engine name with the EngineTable_New instance for its class; the span returned views
 * a static array.
 */
#include "protocol/EngineTable.h"

#include "audio/NullEngine.h"
#include "win/ASIOEngine/ASIOEngine.h"
#include "win/WinEngine.h"

static const stEngineKind Kinds[] = {
    {"asio", EngineTable_New<clASIOEngine>},
    {"wasapi", EngineTable_New<clWinEngine>},
    {"null", EngineTable_New<clNullEngine>},
};

std::span<const stEngineKind> EngineTable_Kinds()
{
    return Kinds;
}
