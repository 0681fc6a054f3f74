#include "protocol/EngineTable.h"

#include "audio/NullEngine.h"

static const stEngineKind Kinds[] = {
    {"null", EngineTable_New<clNullEngine>},
};

std::span<const stEngineKind> EngineTable_Kinds()
{
    return Kinds;
}
