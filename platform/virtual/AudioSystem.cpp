#include "platform/virtual/ComObject.h"
#include "platform/virtual/KernelObjects.h"
#include "platform/virtual/VirtualAsioDriver.h"
#include "platform/virtual/VirtualAudioSystem.h"
#include "platform/virtual/VirtualEndpoint.h"
#include "platform/virtual/VirtualHardware.h"

#include <cstring>

HRESULT VirtualCoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                                void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (pOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    if ((dwClsContext & CLSCTX_ALL) == 0)
        return E_INVALIDARG;
    try
    {
        auto pHw = clVirtualHardware::Current();
        if (const int32_t hr = pHw->GlobalFault("CoCreateInstance"); hr != 0)
            return hr;
        if (rclsid == CLSID_MMDeviceEnumerator)
            return VirtualCreateEnumerator(pHw, riid, ppv);
        if (const stVirtualAsioDriver* pDrv = pHw->FindAsioDriver(rclsid); pDrv != nullptr)
            return VirtualCreateAsioDriver(pHw, *pDrv, riid, ppv);
        return REGDB_E_CLASSNOTREG;
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT clVirtualAudioSystem::CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext,
                                               REFIID riid, void** ppv) noexcept
{
    return VirtualCoCreateInstance(rclsid, pOuter, dwClsContext, riid, ppv);
}

BOOL clVirtualAudioSystem::CloseHandle(HANDLE hObject) noexcept
{
    try
    {
        if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE || !clHandleTable::Remove(hObject))
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
    catch (...)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

LPWSTR CoTaskMemStrDup(const std::wstring& str) noexcept
{
    auto p = static_cast<LPWSTR>(CoTaskMemAlloc((str.size() + 1) * sizeof(WCHAR)));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, str.c_str(), (str.size() + 1) * sizeof(WCHAR));
    return p;
}

clAudioSystem& VirtualAudioSystem()
{
    static clVirtualAudioSystem s_Virtual;
    return s_Virtual;
}
