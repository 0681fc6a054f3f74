#pragma once
// The free functions of the audio facilities that the WASAPI engine calls, gathered behind one seam:
// creating the endpoint enumerator, the device-node tree, USB hub requests, the period events and the
// multimedia class scheduler. The engine reaches them only through AudioSystem(), so the same engine
// runs on the system's own facilities or on the virtual hardware. Each call answers as the system's
// function of the same name does (results, last errors, the size protocols).

#include "platform/Avrt.h"
#include "platform/DeviceNode.h"
#include "platform/Event.h"
#include "platform/MMDevice.h"
#include "platform/UsbHub.h"

class clAudioSystem
{
public:
    virtual ~clAudioSystem() = default;

    virtual HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                                     void** ppv) noexcept = 0;

    virtual CONFIGRET CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID,
                                         ULONG ulFlags) noexcept = 0;
    virtual CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) noexcept = 0;
    virtual CONFIGRET CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey,
                                               DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                               ULONG* PropertyBufferSize, ULONG ulFlags) noexcept = 0;
    virtual CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface,
                                                        const DEVPROPKEY* PropertyKey,
                                                        DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                                        ULONG* PropertyBufferSize,
                                                        ULONG ulFlags) noexcept = 0;
    virtual CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, LPGUID InterfaceClassGuid,
                                                         DEVINSTID_W pDeviceID, ULONG ulFlags) noexcept = 0;
    virtual CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    PZZWSTR Buffer, ULONG BufferLen,
                                                    ULONG ulFlags) noexcept = 0;

    virtual HANDLE CreateFileW(LPCWSTR pszFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                               void* pSecurityAttributes, DWORD dwCreationDisposition,
                               DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) noexcept = 0;
    virtual BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuffer, DWORD nInBufferSize,
                                 void* pOutBuffer, DWORD nOutBufferSize, DWORD* pBytesReturned,
                                 void* pOverlapped) noexcept = 0;
    // Hubs and events of this seam are closed here, never with the system's CloseHandle.
    virtual BOOL CloseHandle(HANDLE hObject) noexcept = 0;

    virtual HANDLE CreateEventW(void* pSecurity, BOOL bManualReset, BOOL bInitialState,
                                LPCWSTR pszName) noexcept = 0;
    virtual BOOL SetEvent(HANDLE hEvent) noexcept = 0;
    virtual BOOL ResetEvent(HANDLE hEvent) noexcept = 0;
    virtual DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) noexcept = 0;

    virtual HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex) noexcept = 0;
    virtual BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) noexcept = 0;
    virtual BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) noexcept = 0;
};

// The virtual hardware while ORVANE_VIRTUAL_HW names a description (or a test loaded one); otherwise
// the system's own facilities on Windows, and on other systems the empty virtual hardware (no
// endpoints, no nodes, no hubs). Chosen anew on each call.
clAudioSystem& AudioSystem();
