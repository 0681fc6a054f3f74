// The system's own audio facilities behind the seam: the component runtime, the configuration
// manager, the hub driver's requests, events and the multimedia class scheduler, called as they are.

#include "platform/AudioSystem.h"

#include "platform/virtual/VirtualAudioSystem.h"
#include "platform/virtual/VirtualHardware.h"
#include "platform/win32/Apartment.h"

#include <windows.h>

#include <avrt.h>
#include <cfgmgr32.h>

namespace
{
// Windows 8 and later export the interface property query from cfgmgr32; older systems (and wine 8)
// do not, so it is looked up once instead of imported, and its absence reads as a property that
// cannot be had.
using fnGetInterfaceProperty = CONFIGRET(WINAPI*)(LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey,
                                                  DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                  PULONG PropertyBufferSize, ULONG ulFlags);

fnGetInterfaceProperty InterfacePropertyQuery() noexcept
{
    static const fnGetInterfaceProperty s_fn = []() noexcept -> fnGetInterfaceProperty
    {
        HMODULE hModule = LoadLibraryW(L"cfgmgr32.dll");
        if (hModule == nullptr)
            return nullptr;
        return reinterpret_cast<fnGetInterfaceProperty>(
            reinterpret_cast<void*>(GetProcAddress(hModule, "CM_Get_Device_Interface_PropertyW")));
    }();
    return s_fn;
}

class clSystemAudioSystem final : public clAudioSystem
{
public:
    HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                             void** ppv) noexcept override
    {
        JoinApartment();
        return ::CoCreateInstance(rclsid, pOuter, dwClsContext, riid, ppv);
    }

    CONFIGRET CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) noexcept override
    {
        return ::CM_Locate_DevNodeW(pdnDevInst, pDeviceID, ulFlags);
    }
    CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) noexcept override
    {
        return ::CM_Get_Parent(pdnDevInst, dnDevInst, ulFlags);
    }
    CONFIGRET CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey,
                                       DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                       ULONG* PropertyBufferSize, ULONG ulFlags) noexcept override
    {
        return ::CM_Get_DevNode_PropertyW(dnDevInst, PropertyKey, PropertyType, PropertyBuffer,
                                          PropertyBufferSize, ulFlags);
    }
    CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey,
                                                DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                                ULONG* PropertyBufferSize, ULONG ulFlags) noexcept override
    {
        const fnGetInterfaceProperty fn = InterfacePropertyQuery();
        if (fn == nullptr)
            return CR_CALL_NOT_IMPLEMENTED;
        return fn(pszDeviceInterface, PropertyKey, PropertyType, PropertyBuffer, PropertyBufferSize, ulFlags);
    }
    CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, LPGUID InterfaceClassGuid,
                                                 DEVINSTID_W pDeviceID, ULONG ulFlags) noexcept override
    {
        return ::CM_Get_Device_Interface_List_SizeW(pulLen, InterfaceClassGuid, pDeviceID, ulFlags);
    }
    CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                            ULONG BufferLen, ULONG ulFlags) noexcept override
    {
        return ::CM_Get_Device_Interface_ListW(InterfaceClassGuid, pDeviceID, Buffer, BufferLen, ulFlags);
    }

    HANDLE CreateFileW(LPCWSTR pszFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                       void* pSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                       HANDLE hTemplateFile) noexcept override
    {
        return ::CreateFileW(pszFileName, dwDesiredAccess, dwShareMode,
                             static_cast<LPSECURITY_ATTRIBUTES>(pSecurityAttributes), dwCreationDisposition,
                             dwFlagsAndAttributes, hTemplateFile);
    }
    BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuffer, DWORD nInBufferSize,
                         void* pOutBuffer, DWORD nOutBufferSize, DWORD* pBytesReturned,
                         void* pOverlapped) noexcept override
    {
        return ::DeviceIoControl(hDevice, dwIoControlCode, pInBuffer, nInBufferSize, pOutBuffer,
                                 nOutBufferSize, pBytesReturned, static_cast<LPOVERLAPPED>(pOverlapped));
    }
    BOOL CloseHandle(HANDLE hObject) noexcept override { return ::CloseHandle(hObject); }

    HANDLE CreateEventW(void* pSecurity, BOOL bManualReset, BOOL bInitialState,
                        LPCWSTR pszName) noexcept override
    {
        return ::CreateEventW(static_cast<LPSECURITY_ATTRIBUTES>(pSecurity), bManualReset, bInitialState,
                              pszName);
    }
    BOOL SetEvent(HANDLE hEvent) noexcept override { return ::SetEvent(hEvent); }
    BOOL ResetEvent(HANDLE hEvent) noexcept override { return ::ResetEvent(hEvent); }
    DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) noexcept override
    {
        return ::WaitForSingleObject(hHandle, dwMilliseconds);
    }

    HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex) noexcept override
    {
        return ::AvSetMmThreadCharacteristicsW(TaskName, TaskIndex);
    }
    BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) noexcept override
    {
        return ::AvSetMmThreadPriority(AvrtHandle, Priority);
    }
    BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) noexcept override
    {
        return ::AvRevertMmThreadCharacteristics(AvrtHandle);
    }
};
} // namespace

clAudioSystem& AudioSystem()
{
    static clSystemAudioSystem s_System;
    if (clVirtualHardware::InUse())
        return VirtualAudioSystem();
    return s_System;
}
