#pragma once
// Look-alikes of the SDK's component-object basics: reference-counted interfaces, object creation by
// class identifier, task memory, and the property values of property stores.

#include "platform/WinTypes.h"

#include <string>

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Every interface of the layer: the object lives while references are held; Release of the last one
// destroys it. QueryInterface answers E_NOINTERFACE for an interface the object does not have.
class IUnknown
{
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

constexpr DWORD STGM_READ = 0x0;
constexpr DWORD STGM_WRITE = 0x1;
constexpr DWORD STGM_READWRITE = 0x2;

// S_OK on the thread's first call, S_FALSE on later ones; every call wants one CoUninitialize.
HRESULT CoInitializeEx(void* pReserved, DWORD dwCoInit) noexcept;
void CoUninitialize() noexcept;

// Creates CLSID_MMDeviceEnumerator (IID_IMMDeviceEnumerator) and the registered ASIO drivers (whose
// interface identifier is their class identifier). REGDB_E_CLASSNOTREG for an unknown class, E_NOINTERFACE
// for an interface the class does not have, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the driver's
// server file is missing.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) noexcept;

LPVOID CoTaskMemAlloc(size_t cb) noexcept;
void CoTaskMemFree(LPVOID pv) noexcept;

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;

struct PROPVARIANT
{
    VARTYPE vt;
    uint16_t wReserved1, wReserved2, wReserved3;
    union
    {
        ULONG ulVal;
        LPWSTR pwszVal;
        uint64_t uhVal;
    };
};

void PropVariantInit(PROPVARIANT* pvar) noexcept;
// Frees what the value holds and makes it VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* pvar) noexcept;

struct PROPERTYKEY
{
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
bool operator==(const PROPERTYKEY& Left, const PROPERTYKEY& Right) noexcept;
