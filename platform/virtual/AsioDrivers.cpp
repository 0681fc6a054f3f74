// The simulator's driver registry and driver objects.

#include "platform/AsioDrivers.h"

#include "platform/virtual/VirtualAsioDriver.h"
#include "platform/virtual/VirtualHardware.h"

namespace
{
class clVirtualAsioDriverSource final : public clAsioDriverSource
{
public:
    std::vector<stAsioRegistryKey> Keys() const override
    {
        std::vector<stAsioRegistryKey> v;
        for (const stVirtualAsioDriver& d : clVirtualHardware::Current()->AsioDrivers())
        {
            stAsioRegistryKey k;
            k.strSubKey = d.strName;
            k.bHasClsid = true;
            k.strClsid = d.strClsid;
            k.bHasDescription = d.bHasDescription;
            k.strDescription = d.strDescription;
            v.push_back(k);
        }
        return v;
    }

    bool InprocServer(const std::string& strClsid, std::string& strPath) const override
    {
        for (const stVirtualAsioDriver& d : clVirtualHardware::Current()->AsioDrivers())
        {
            if (d.bRegistered && VirtualEqualNoCase(d.strClsid, strClsid))
            {
                strPath = d.strServer;
                return true;
            }
        }
        strPath.clear();
        return false;
    }

    bool FileExists(const std::string& strPath) const override
    {
        // The only server files of the virtual machine are the drivers' own.
        for (const stVirtualAsioDriver& d : clVirtualHardware::Current()->AsioDrivers())
            if (d.bRegistered && d.bServerPresent && VirtualEqualNoCase(d.strServer, strPath))
                return true;
        return false;
    }

    HRESULT Create(const CLSID& Clsid, IASIO** ppDriver) const override
    {
        *ppDriver = nullptr;
        try
        {
            auto pHw = clVirtualHardware::Current();
            if (const int32_t hr = pHw->GlobalFault("CoCreateInstance"); hr != 0)
                return hr;
            const stVirtualAsioDriver* pDrv = pHw->FindAsioDriver(Clsid);
            if (pDrv == nullptr)
                return REGDB_E_CLASSNOTREG;
            return VirtualCreateAsioDriver(pHw, *pDrv, Clsid, reinterpret_cast<void**>(ppDriver));
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
    }

    // A virtual driver needs no window.
    void* SystemReference() const override { return nullptr; }
};
} // namespace

const clAsioDriverSource& VirtualAsioDriverSource()
{
    static const clVirtualAsioDriverSource s_Source;
    return s_Source;
}
