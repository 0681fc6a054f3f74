#pragma once
// The reference count and interface answers of the simulator's objects.

#include "platform/Com.h"

#include <atomic>
#include <string>

// pIid names the interface the object answers for beside IUnknown; an object whose identifier is
// known only at run time overrides Implements.
template <class I, const IID* pIid = nullptr> class clComObject : public I
{
public:
    virtual ~clComObject() = default;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        if (riid != IID_IUnknown && !Implements(riid))
        {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *ppvObject = static_cast<I*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++uRefs; }
    ULONG Release() override
    {
        const ULONG u = --uRefs;
        if (u == 0)
            delete this;
        return u;
    }

protected:
    virtual bool Implements(REFIID riid) const noexcept { return pIid != nullptr && riid == *pIid; }

private:
    std::atomic<ULONG> uRefs{1};
};

// A copy of the text in task memory (free with CoTaskMemFree); null when out of memory.
LPWSTR CoTaskMemStrDup(const std::wstring& str) noexcept;
