#include "platform/Com.h"
#include "platform/virtual/ComObject.h"

#include "platform/MMDevice.h"
#include "platform/virtual/VirtualAsioDriver.h"
#include "platform/virtual/VirtualEndpoint.h"
#include "platform/virtual/VirtualHardware.h"

#include <cstdlib>
#include <cstring>

namespace
{
thread_local unsigned tl_uComInit = 0;
}

HRESULT CoInitializeEx(void* pReserved, DWORD dwCoInit) noexcept
{
    (void)pReserved;
    (void)dwCoInit;
    return tl_uComInit++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() noexcept
{
    if (tl_uComInit > 0)
        --tl_uComInit;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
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

LPVOID CoTaskMemAlloc(size_t cb) noexcept
{
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv) noexcept
{
    std::free(pv);
}

LPWSTR CoTaskMemStrDup(const std::wstring& str) noexcept
{
    auto p = static_cast<LPWSTR>(CoTaskMemAlloc((str.size() + 1) * sizeof(WCHAR)));
    if (p == nullptr)
        return nullptr;
    std::memcpy(p, str.c_str(), (str.size() + 1) * sizeof(WCHAR));
    return p;
}

void PropVariantInit(PROPVARIANT* pvar) noexcept
{
    std::memset(pvar, 0, sizeof(*pvar));
}

HRESULT PropVariantClear(PROPVARIANT* pvar) noexcept
{
    if (pvar == nullptr)
        return S_OK;
    if (pvar->vt == VT_LPWSTR)
        CoTaskMemFree(pvar->pwszVal);
    else if (pvar->vt != VT_EMPTY && pvar->vt != VT_UI4)
        return E_INVALIDARG;
    PropVariantInit(pvar);
    return S_OK;
}

bool operator==(const PROPERTYKEY& Left, const PROPERTYKEY& Right) noexcept
{
    return Left.fmtid == Right.fmtid && Left.pid == Right.pid;
}
