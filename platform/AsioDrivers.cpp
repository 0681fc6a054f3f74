#include "platform/AsioDrivers.h"

#include <algorithm>
#include <cstring>

namespace
{
// Names into the 128-byte buffers of the host.
void CopyName(char* pOut, const std::string& str)
{
    // Byte 127 is kept for the terminator, so a 200-byte name gives 127 bytes plus the null.
    const size_t uLen = std::min<size_t>(str.size(), 127);
    std::memcpy(pOut, str.data(), uLen);
    pOut[uLen] = '\0';
}
} // namespace

std::vector<stAsioDriverEntry> clAsioDriverRegistry::List(const clAsioDriverSource& Source)
{
    std::vector<stAsioDriverEntry> v;
    const std::vector<stAsioRegistryKey> vKeys = Source.Keys();
    for (size_t i = 0; i < vKeys.size(); ++i)
    {
        const stAsioRegistryKey& k = vKeys[i];
        std::string strPath;
        if (!k.bHasClsid || !Source.InprocServer(k.strClsid, strPath) || !Source.FileExists(strPath))
            continue;
        stAsioDriverEntry e;
        e.iPosition = static_cast<int32_t>(i);
        e.strName = k.bHasDescription ? k.strDescription : k.strSubKey;
        e.strClsid = k.strClsid;
        if (!GuidFromString(k.strClsid.c_str(), e.Clsid))
            continue;
        e.strServerPath = strPath;
        v.push_back(e);
    }
    return v;
}

AsioDrivers::AsioDrivers() : Source(clAsioDriverSource::Get()), Entries(clAsioDriverRegistry::List(Source)) {}

AsioDrivers::~AsioDrivers()
{
    removeCurrentDriver();
}

int32_t AsioDrivers::getDriverNames(char** names, int32_t maxDrivers) const
{
    for (int32_t i = 0; i < maxDrivers && i < asioGetNumDev(); ++i)
    {
        CopyName(names[i], Entries[static_cast<size_t>(i)].strName);
    }
    return asioGetNumDev();
}

bool AsioDrivers::loadDriver(const char* name)
{
    removeCurrentDriver();
    if (name == nullptr)
        return false;
    for (size_t i = 0; i < Entries.size(); ++i)
    {
        if (Entries[i].strName != name)
            continue;
        IASIO* p = nullptr;
        const HRESULT hr = Source.Create(Entries[i].Clsid, &p);
        if (FAILED(hr) || p == nullptr)
            return false;
        ASIOSetCurrentDriver(p, static_cast<int32_t>(i));
        return true;
    }
    return false;
}

void AsioDrivers::removeCurrentDriver()
{
    ASIOSetCurrentDriver(nullptr, -1);
}

int32_t AsioDrivers::getCurrentDriverIndex() const
{
    return ASIOGetCurrentDriverIndex();
}

bool AsioDrivers::getCurrentDriverName(char* name) const
{
    const int32_t i = getCurrentDriverIndex();
    // The index is kept outside this object, so it is checked against this list's size before use.
    if (i < 0 || i >= asioGetNumDev())
    {
        name[0] = '\0';
        return false;
    }
    CopyName(name, Entries[static_cast<size_t>(i)].strName);
    return true;
}
