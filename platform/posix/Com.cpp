/*
 * Stands in for the component runtime: a per-thread initialisation count, task memory on the C
 * heap, and property values whose strings live in that memory. Object creation is passed on to the
 * virtual hardware.
 */
#include "platform/Com.h"

#include "platform/virtual/VirtualAudioSystem.h"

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
    // The count before the increment decides; S_FALSE is still a success and must be balanced too.
    return tl_uComInit++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() noexcept
{
    if (tl_uComInit > 0)
        --tl_uComInit;
}

// Here the system's component registry is the virtual hardware's.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) noexcept
{
    return VirtualCoCreateInstance(rclsid, pOuter, dwClsContext, riid, ppv);
}

LPVOID CoTaskMemAlloc(size_t cb) noexcept
{
    // malloc(0) may return null, which a caller would take for lack of memory.
    return std::malloc(cb == 0 ? 1 : cb);
}

void CoTaskMemFree(LPVOID pv) noexcept
{
    std::free(pv);
}

void PropVariantInit(PROPVARIANT* pvar) noexcept
{
    std::memset(pvar, 0, sizeof(*pvar));
}

HRESULT PropVariantClear(PROPVARIANT* pvar) noexcept
{
    if (pvar == nullptr)
        return S_OK;
    // The string must come from CoTaskMemAlloc. An unlisted type returns E_INVALIDARG with the
    // value left untouched.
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
