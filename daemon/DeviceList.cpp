/*
 * Prints what each audio backend can find, outputs before inputs, for one backend or for all of
 * them. The backend name is checked before anything is printed; after that, an engine that fails
 * its lookup costs only its own table and the listing goes on.
 */
#include "daemon/DeviceList.h"

#include "audio/AudioEngine.h"
#include "daemon/CommandLine.h"
#include "daemon/Environment.h"
#include "protocol/EngineTable.h"
#include "protocol/OrvaneConnection.h"

#include <exception>

namespace
{

void PrintTable(FILE* fpOut, const stEngineKind& Kind, int32_t iDir)
{
    std::fprintf(fpOut, "%s %s:\n", Kind.cpName, iDir == clAudioEngine::iDirInput ? "input" : "output");
    // Each table gets a new engine, released on return, so the output lookup leaves nothing behind
    // for the input one.
    std::unique_ptr<clAudioEngine> pEngine = Kind.fnNew();
    try
    {
        pEngine->DeviceLookup(iDir);
    }
    catch (const std::exception& X)
    {
        // No drivers or endpoints is an answer, not a failure of the listing.
        std::fprintf(fpOut, "  (no devices: %s)\n", X.what());
        // The heading is already out, so the reason stands below it as the table's content.
        return;
    }
    if (pEngine->GetDeviceTable().empty())
        std::fprintf(fpOut, "  (no devices)\n");
    for (const auto& Entry : pEngine->GetDeviceTable())
    {
        const clAudioEngine::stDeviceDesc& Desc = Entry.second;
        std::fprintf(fpOut, "  id \"%s\": %s", Entry.first.c_str(), Desc.strName.c_str());
        // The optional fields are left out when empty, so a line may end after the device name.
        if (Desc.strUsbId.Length())
            std::fprintf(fpOut, "; usbid %s", Desc.strUsbId.c_str());
        if (Desc.strManufacturer.Length())
            std::fprintf(fpOut, "; manufacturer %s", Desc.strManufacturer.c_str());
        if (Desc.strModel.Length())
            std::fprintf(fpOut, "; model %s", Desc.strModel.c_str());
        std::fprintf(fpOut, "\n");
    }
}

} // namespace

int DeviceList_Print(FILE* fpOut, FILE* fpErr)
{
    clString strOnly = clEnvironment::GetValue("ORVANE_BACKEND");
    // The backend names are compared exactly further down, so "ALSA" has to become "alsa" first.
    strOnly.ToLower();
    // The engine is made only to see whether the name is known, and is released at once. An empty
    // name skips the test and selects every backend.
    if (strOnly.Length() && !clOrvaneConnection::NewEngine(strOnly))
    {
        std::fprintf(fpErr, "orvane: backend '%s' is not built in\n", strOnly.c_str());
        return iExitUsage;
    }
    for (const stEngineKind& Kind : EngineTable_Kinds())
    {
        if (strOnly.Length() && !(strOnly == Kind.cpName))
            continue;
        PrintTable(fpOut, Kind, clAudioEngine::iDirOutput);
        PrintTable(fpOut, Kind, clAudioEngine::iDirInput);
    }
    std::fflush(fpOut);
    return 0;
}
