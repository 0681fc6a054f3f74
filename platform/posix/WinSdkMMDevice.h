#pragma once
// Look-alikes of the SDK's endpoint interfaces: the enumerator, its collections, endpoints with their
// property stores, and the device topology's connector.

#include "platform/AudioClient.h"
#include "platform/Com.h"
#include "platform/DeviceNode.h"

enum EDataFlow
{
    eRender = 0,
    eCapture = 1,
    eAll = 2
};

enum ERole
{
    eConsole = 0,
    eMultimedia = 1,
    eCommunications = 2
};

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

extern const CLSID CLSID_MMDeviceEnumerator;
extern const IID IID_IMMDeviceEnumerator;
extern const IID IID_IDeviceTopology;

extern const IID IID_IMMDevice;
extern const IID IID_IMMDeviceCollection;
extern const IID IID_IPropertyStore;
extern const IID IID_IConnector;
extern const PROPERTYKEY PKEY_Device_FriendlyName;
extern const PROPERTYKEY PKEY_DeviceInterface_FriendlyName;
// DEVPKEY_Device_MatchingDeviceId (DeviceNode.h) is read from the same store.

class IPropertyStore : public IUnknown
{
public:
    virtual HRESULT GetCount(DWORD* pcProps) = 0;
    virtual HRESULT GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // S_OK with VT_LPWSTR for a present text, VT_EMPTY for an absent property.
    virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
};

class IConnector : public IUnknown
{
public:
    virtual HRESULT IsConnected(BOOL* pbConnected) = 0;
    // The adapter's identifier, "{n}." followed by its device interface path; E_NOTFOUND when not
    // connected. Task memory.
    virtual HRESULT GetDeviceIdConnectedTo(LPWSTR* ppwstrDeviceId) = 0;
};

class IDeviceTopology : public IUnknown
{
public:
    virtual HRESULT GetConnectorCount(UINT* pCount) = 0;
    // E_INVALIDARG beyond the count.
    virtual HRESULT GetConnector(UINT nIndex, IConnector** ppConnector) = 0;
};

class IMMDevice : public IUnknown
{
public:
    // IID_IAudioClient or IID_IDeviceTopology (E_NOINTERFACE otherwise); AUDCLNT_E_DEVICE_INVALIDATED
    // when the endpoint is not active.
    virtual HRESULT Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                             void** ppInterface) = 0;
    // STGM_READ only (E_ACCESSDENIED otherwise).
    virtual HRESULT OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    // Task memory.
    virtual HRESULT GetId(LPWSTR* ppstrId) = 0;
    virtual HRESULT GetState(DWORD* pdwState) = 0;
};

class IMMDeviceCollection : public IUnknown
{
public:
    virtual HRESULT GetCount(UINT* pcDevices) = 0;
    // E_INVALIDARG beyond the count.
    virtual HRESULT Item(UINT nDevice, IMMDevice** ppDevice) = 0;
};

class IMMDeviceEnumerator : public IUnknown
{
public:
    // The endpoints of the flow whose state is in the mask, in the order of the description.
    virtual HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                       IMMDeviceCollection** ppDevices) = 0;
    // The active endpoint marked default for the flow, else the first active one; E_NOTFOUND when there
    // is none, E_INVALIDARG for eAll.
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
    // By identifier or by the endpoint key (win/ComRef.h); E_NOTFOUND for an unknown or vanished endpoint.
    virtual HRESULT GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
};
