/*
 * Passes the process's one driver slot between engines. Load and Release change the holder under
 * the mutex, and Release ignores an engine that is not the holder, so a late call cannot unload
 * another engine's driver. The current engine is kept apart from this in an atomic, which can be
 * read without waiting for a driver to load.
 */
#include "win/ASIOEngine/ASIODriverList.h"

std::atomic<clASIOEngine*> clASIODriverList::s_pCurrentEngine{nullptr};

clASIODriverList& clASIODriverList::Get()
{
    static clASIODriverList s_List;
    return s_List;
}

std::string clASIODriverList::ShortName(const std::string& strName)
{
    if (strName.size() < 32)
        return strName;
    return strName.substr(0, 28) + "...";
}

clASIODriverList::eLoad clASIODriverList::Load(const clASIOEngine* pOwner, const char* pszName,
                                               std::string& strLoaded)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (pHolder != nullptr && pHolder != pOwner)
        return eLoad::Busy;
    // Loading releases whatever driver was loaded, also when the new one fails.
    pHolder = nullptr;
    const std::string strWanted = pszName != nullptr ? pszName : "";
    // A host can only send back the name it was shown; the full name is tried first.
    for (int iPass = 0; iPass < 2; ++iPass)
    {
        for (const stAsioDriverEntry& Entry : Drivers.GetEntries())
        {
            const std::string strShown = iPass == 0 ? Entry.strName : ShortName(Entry.strName);
            // Two long names with the same first 28 characters shorten to the same text; the first
            // one listed is then taken.
            if (strShown != strWanted)
                continue;
            if (!Drivers.loadDriver(Entry.strName.c_str()))
                return eLoad::Failed;
            pHolder = pOwner;
            strLoaded = Entry.strName;
            return eLoad::Loaded;
        }
    }
    Drivers.removeCurrentDriver();
    return eLoad::Failed;
}

void clASIODriverList::Release(const clASIOEngine* pOwner)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (pHolder != pOwner)
        return;
    Drivers.removeCurrentDriver();
    pHolder = nullptr;
}

bool clASIODriverList::IsOwner(const clASIOEngine* pOwner)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return pHolder == pOwner;
}

void clASIODriverList::ClearCurrentEngine(const clASIOEngine* pEngine) noexcept
{
    // Compare and clear must be one step: a separate test could wipe out an engine set in between.
    // The cast only matches the atomic's type; nothing is written through the pointer.
    clASIOEngine* pExpected = const_cast<clASIOEngine*>(pEngine);
    s_pCurrentEngine.compare_exchange_strong(pExpected, nullptr);
}
