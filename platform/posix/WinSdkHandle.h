#pragma once
// Kernel handles and the calling thread's last error. A handle names a kernel object of the layer (an
// event, an opened hub); CloseHandle drops the name, and the object lives on while something inside the
// layer still uses it (an audio client keeps the event it signals).

#include "platform/WinTypes.h"

#include <memory>

extern HANDLE const INVALID_HANDLE_VALUE;

DWORD GetLastError() noexcept;
void SetLastError(DWORD dwError) noexcept;
BOOL CloseHandle(HANDLE hObject) noexcept;
void Sleep(DWORD dwMilliseconds) noexcept;

// The layer's side of a handle.
class clKernelObject
{
public:
    virtual ~clKernelObject();
};

class clHandleTable
{
public:
    // Never returns null or INVALID_HANDLE_VALUE.
    static HANDLE Insert(std::shared_ptr<clKernelObject> pObject);
    static std::shared_ptr<clKernelObject> Lookup(HANDLE hObject);
    template <class T> static std::shared_ptr<T> LookupAs(HANDLE hObject)
    {
        return std::dynamic_pointer_cast<T>(Lookup(hObject));
    }
    static bool Remove(HANDLE hObject);
};
