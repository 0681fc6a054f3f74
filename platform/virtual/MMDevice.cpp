#include "platform/MMDevice.h"
#include "platform/virtual/ComObject.h"

#include "UnmodelledMethods.h"

#include "platform/virtual/VirtualEndpoint.h"
#include "platform/virtual/VirtualHardware.h"
#include "win/ComRef.h"

#include <vector>

namespace
{
using hw_t = std::shared_ptr<const clVirtualHardware>;

bool Vanished(const stVirtualEndpoint& Ep)
{
    std::lock_guard<std::mutex> Lock(Ep.pState->Mutex);
    return Ep.pState->bVanished;
}

class clVirtualPropertyStore final : public clComObject<clUnmodelled<IPropertyStore>, &IID_IPropertyStore>
{
public:
    clVirtualPropertyStore(hw_t p, const stVirtualEndpoint& e) : pHw(std::move(p)), Ep(e)
    {
        if (!Ep.strKey.empty())
            Keys.push_back(PKEY_AudioEndpoint_Key);
        if (Ep.bHasName)
            Keys.push_back(PKEY_Device_FriendlyName);
        if (Ep.bHasMatchingId)
            Keys.push_back(StoreKey(DEVPKEY_Device_MatchingDeviceId));
        if (Ep.bHasInterfaceName)
            Keys.push_back(PKEY_DeviceInterface_FriendlyName);
    }

    HRESULT GetCount(DWORD* pcProps) override
    {
        if (pcProps == nullptr)
            return E_POINTER;
        *pcProps = static_cast<DWORD>(Keys.size());
        return S_OK;
    }

    HRESULT GetAt(DWORD iProp, PROPERTYKEY* pkey) override
    {
        if (pkey == nullptr)
            return E_POINTER;
        if (iProp >= Keys.size())
            return E_INVALIDARG;
        *pkey = Keys[iProp];
        return S_OK;
    }

    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override
    {
        if (pv == nullptr)
            return E_POINTER;
        PropVariantInit(pv);
        const std::string* pText = nullptr;
        if (key == PKEY_AudioEndpoint_Key && !Ep.strKey.empty())
            pText = &Ep.strKey;
        else if (key == PKEY_Device_FriendlyName && Ep.bHasName)
            pText = &Ep.strName;
        else if (key == StoreKey(DEVPKEY_Device_MatchingDeviceId) && Ep.bHasMatchingId)
            pText = &Ep.strMatchingId;
        else if (key == PKEY_DeviceInterface_FriendlyName && Ep.bHasInterfaceName)
            pText = &Ep.strInterfaceName;
        if (pText == nullptr)
            return S_OK;
        try
        {
            pv->pwszVal = CoTaskMemStrDup(VirtualToWide(*pText));
        }
        catch (...)
        {
            pv->pwszVal = nullptr;
        }
        if (pv->pwszVal == nullptr)
            return E_OUTOFMEMORY;
        pv->vt = VT_LPWSTR;
        return S_OK;
    }

private:
    hw_t pHw;
    const stVirtualEndpoint& Ep;
    std::vector<PROPERTYKEY> Keys;
};

class clVirtualConnector final : public clComObject<clUnmodelled<IConnector>, &IID_IConnector>
{
public:
    clVirtualConnector(hw_t p, const stVirtualEndpoint& e) : pHw(std::move(p)), Ep(e) {}

    HRESULT IsConnected(BOOL* pbConnected) override
    {
        if (pbConnected == nullptr)
            return E_POINTER;
        *pbConnected = Ep.bHasConnector ? TRUE : FALSE;
        return S_OK;
    }

    HRESULT GetDeviceIdConnectedTo(LPWSTR* ppwstrDeviceId) override
    {
        if (ppwstrDeviceId == nullptr)
            return E_POINTER;
        *ppwstrDeviceId = nullptr;
        if (const int32_t hr = Ep.Fault("GetDeviceIdConnectedTo"); hr != 0)
            return hr;
        if (!Ep.bHasConnector)
            return E_NOTFOUND;
        try
        {
            *ppwstrDeviceId = CoTaskMemStrDup(VirtualToWide(Ep.strConnector));
        }
        catch (...)
        {
        }
        return *ppwstrDeviceId != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    hw_t pHw;
    const stVirtualEndpoint& Ep;
};

class clVirtualTopology final : public clComObject<clUnmodelled<IDeviceTopology>, &IID_IDeviceTopology>
{
public:
    clVirtualTopology(hw_t p, const stVirtualEndpoint& e) : pHw(std::move(p)), Ep(e) {}

    HRESULT GetConnectorCount(UINT* pCount) override
    {
        if (pCount == nullptr)
            return E_POINTER;
        *pCount = 1;
        return S_OK;
    }

    HRESULT GetConnector(UINT nIndex, IConnector** ppConnector) override
    {
        if (ppConnector == nullptr)
            return E_POINTER;
        *ppConnector = nullptr;
        if (nIndex != 0)
            return E_INVALIDARG;
        *ppConnector = new clVirtualConnector(pHw, Ep);
        return S_OK;
    }

private:
    hw_t pHw;
    const stVirtualEndpoint& Ep;
};

class clVirtualDevice final : public clComObject<IMMDevice, &IID_IMMDevice>
{
public:
    clVirtualDevice(hw_t p, const stVirtualEndpoint& e) : pHw(std::move(p)), Ep(e) {}

    HRESULT Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) override
    {
        (void)pActivationParams;
        if (ppInterface == nullptr)
            return E_POINTER;
        *ppInterface = nullptr;
        if ((dwClsCtx & CLSCTX_ALL) == 0)
            return E_INVALIDARG;
        if (const int32_t hr = Ep.Fault("Activate"); hr != 0)
            return hr;
        if (Vanished(Ep))
            return AUDCLNT_E_DEVICE_INVALIDATED;
        try
        {
            if (iid == IID_IAudioClient)
            {
                if (Ep.dwState != DEVICE_STATE_ACTIVE)
                    return AUDCLNT_E_DEVICE_INVALIDATED;
                *ppInterface = static_cast<IAudioClient*>(new clVirtualAudioClient(pHw, Ep));
                return S_OK;
            }
            if (iid == IID_IDeviceTopology)
            {
                *ppInterface = static_cast<IDeviceTopology*>(new clVirtualTopology(pHw, Ep));
                return S_OK;
            }
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
        return E_NOINTERFACE;
    }

    HRESULT OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) override
    {
        if (ppProperties == nullptr)
            return E_POINTER;
        *ppProperties = nullptr;
        if (const int32_t hr = Ep.Fault("OpenPropertyStore"); hr != 0)
            return hr;
        if (stgmAccess != STGM_READ)
            return E_ACCESSDENIED;
        try
        {
            *ppProperties = new clVirtualPropertyStore(pHw, Ep);
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT GetId(LPWSTR* ppstrId) override
    {
        if (ppstrId == nullptr)
            return E_POINTER;
        *ppstrId = nullptr;
        if (const int32_t hr = Ep.Fault("GetId"); hr != 0)
            return hr;
        try
        {
            *ppstrId = CoTaskMemStrDup(VirtualToWide(Ep.strId));
        }
        catch (...)
        {
        }
        return *ppstrId != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetState(DWORD* pdwState) override
    {
        if (pdwState == nullptr)
            return E_POINTER;
        *pdwState = Vanished(Ep) ? DEVICE_STATE_NOTPRESENT : Ep.dwState;
        return S_OK;
    }

private:
    hw_t pHw;
    const stVirtualEndpoint& Ep;
};

class clVirtualCollection final : public clComObject<IMMDeviceCollection, &IID_IMMDeviceCollection>
{
public:
    clVirtualCollection(hw_t p, std::vector<const stVirtualEndpoint*> v)
        : pHw(std::move(p)), Items(std::move(v))
    {
    }

    HRESULT GetCount(UINT* pcDevices) override
    {
        if (pcDevices == nullptr)
            return E_POINTER;
        if (const int32_t hr = pHw->GlobalFault("GetCount"); hr != 0)
            return hr;
        *pcDevices = static_cast<UINT>(Items.size());
        return S_OK;
    }

    HRESULT Item(UINT nDevice, IMMDevice** ppDevice) override
    {
        if (ppDevice == nullptr)
            return E_POINTER;
        *ppDevice = nullptr;
        if (nDevice >= Items.size())
            return E_INVALIDARG;
        if (const int32_t hr = Items[nDevice]->Fault("Item"); hr != 0)
            return hr;
        try
        {
            *ppDevice = new clVirtualDevice(pHw, *Items[nDevice]);
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    hw_t pHw;
    std::vector<const stVirtualEndpoint*> Items;
};

class clVirtualEnumerator final
    : public clComObject<clUnmodelled<IMMDeviceEnumerator>, &IID_IMMDeviceEnumerator>
{
public:
    explicit clVirtualEnumerator(hw_t p) : pHw(std::move(p)) {}

    HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                               IMMDeviceCollection** ppDevices) override
    {
        if (ppDevices == nullptr)
            return E_POINTER;
        *ppDevices = nullptr;
        if (dataFlow < eRender || dataFlow > eAll || dwStateMask == 0 ||
            (dwStateMask & ~DEVICE_STATEMASK_ALL) != 0)
            return E_INVALIDARG;
        if (const int32_t hr = pHw->GlobalFault("EnumAudioEndpoints"); hr != 0)
            return hr;
        try
        {
            std::vector<const stVirtualEndpoint*> Items;
            for (const stVirtualEndpoint& e : pHw->Endpoints())
                if ((dataFlow == eAll || e.iFlow == dataFlow) && (State(e) & dwStateMask) != 0)
                    Items.push_back(&e);
            *ppDevices = new clVirtualCollection(pHw, std::move(Items));
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) override
    {
        if (ppEndpoint == nullptr)
            return E_POINTER;
        *ppEndpoint = nullptr;
        if ((dataFlow != eRender && dataFlow != eCapture) || role < eConsole || role > eCommunications)
            return E_INVALIDARG;
        if (const int32_t hr = pHw->GlobalFault("GetDefaultAudioEndpoint"); hr != 0)
            return hr;
        const stVirtualEndpoint* pFound = nullptr;
        for (const stVirtualEndpoint& e : pHw->Endpoints())
        {
            if (e.iFlow != dataFlow || State(e) != DEVICE_STATE_ACTIVE)
                continue;
            if (e.bDefault)
            {
                pFound = &e;
                break;
            }
            if (pFound == nullptr)
                pFound = &e;
        }
        if (pFound == nullptr)
            return E_NOTFOUND;
        return Make(*pFound, ppEndpoint);
    }

    HRESULT GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) override
    {
        if (ppDevice == nullptr || pwstrId == nullptr)
            return E_POINTER;
        *ppDevice = nullptr;
        if (const int32_t hr = pHw->GlobalFault("GetDevice"); hr != 0)
            return hr;
        try
        {
            const stVirtualEndpoint* p = pHw->FindEndpoint(VirtualToUtf8(pwstrId));
            if (p == nullptr || Vanished(*p))
                return E_NOTFOUND;
            return Make(*p, ppDevice);
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
    }

private:
    static DWORD State(const stVirtualEndpoint& e)
    {
        return Vanished(e) ? DEVICE_STATE_NOTPRESENT : e.dwState;
    }

    HRESULT Make(const stVirtualEndpoint& e, IMMDevice** pp)
    {
        try
        {
            *pp = new clVirtualDevice(pHw, e);
        }
        catch (...)
        {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    hw_t pHw;
};
} // namespace

HRESULT VirtualCreateEnumerator(const std::shared_ptr<const clVirtualHardware>& pHw, REFIID riid, void** ppv)
{
    if (riid != IID_IMMDeviceEnumerator)
        return E_NOINTERFACE;
    *ppv = static_cast<IMMDeviceEnumerator*>(new clVirtualEnumerator(pHw));
    return S_OK;
}
