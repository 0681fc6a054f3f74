#pragma once
// The audio system of the virtual hardware: every call answers from the description that
// clVirtualHardware::Current() holds, with the handles of the simulator's own table.

#include "platform/AudioSystem.h"

class clVirtualAudioSystem final : public clAudioSystem
{
public:
    // CLSID_MMDeviceEnumerator and the described ASIO drivers.
    HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                             void** ppv) noexcept override;

    // CR_NO_SUCH_DEVNODE for an unknown identifier (compared without regard to case).
    CONFIGRET CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) noexcept override;
    // CR_NO_SUCH_DEVNODE at a root.
    CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) noexcept override;
    CONFIGRET CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey,
                                       DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                       ULONG* PropertyBufferSize, ULONG ulFlags) noexcept override;
    // CR_NO_SUCH_DEVICE_INTERFACE for an unknown path.
    CONFIGRET CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey,
                                                DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                                ULONG* PropertyBufferSize, ULONG ulFlags) noexcept override;
    // The length in characters of the interface list: each path with its NUL, then one more NUL (so an
    // empty list is 1). A null device id means every node.
    CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, LPGUID InterfaceClassGuid,
                                                 DEVINSTID_W pDeviceID, ULONG ulFlags) noexcept override;
    // CR_BUFFER_SMALL when the list does not fit in BufferLen characters.
    CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                            ULONG BufferLen, ULONG ulFlags) noexcept override;

    // Opens a USB hub by the interface path the device-node tree lists (compared without regard to
    // case). Only OPEN_EXISTING; other paths give ERROR_FILE_NOT_FOUND, a hub that refuses to be opened
    // its error (ERROR_ACCESS_DENIED unless the description says otherwise). INVALID_HANDLE_VALUE on
    // failure.
    HANDLE CreateFileW(LPCWSTR pszFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                       void* pSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                       HANDLE hTemplateFile) noexcept override;
    // The two hub requests, with the input and output buffers as the requests define them (they may be
    // the same buffer). FALSE with GetLastError: ERROR_INVALID_HANDLE, ERROR_INVALID_FUNCTION (other
    // codes), ERROR_INVALID_PARAMETER (short input, unknown port), ERROR_INSUFFICIENT_BUFFER (short
    // output), ERROR_DEVICE_NOT_CONNECTED (no device on the port), ERROR_GEN_FAILURE (no such descriptor).
    BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, void* pInBuffer, DWORD nInBufferSize,
                         void* pOutBuffer, DWORD nOutBufferSize, DWORD* pBytesReturned,
                         void* pOverlapped) noexcept override;
    // ERROR_INVALID_HANDLE for a handle the table does not hold.
    BOOL CloseHandle(HANDLE hObject) noexcept override;

    // Null on failure, GetLastError tells why. Names are not supported (a name fails with
    // ERROR_INVALID_PARAMETER); the security attributes are ignored.
    HANDLE CreateEventW(void* pSecurity, BOOL bManualReset, BOOL bInitialState,
                        LPCWSTR pszName) noexcept override;
    BOOL SetEvent(HANDLE hEvent) noexcept override;
    BOOL ResetEvent(HANDLE hEvent) noexcept override;
    // WAIT_OBJECT_0 when signalled (an auto-reset event is then cleared), WAIT_TIMEOUT, or WAIT_FAILED
    // with GetLastError for a handle that is no event. An event a device signals runs on that device's
    // clock: its time-outs pass faster by the device's speed factor.
    DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) noexcept override;

    // Null on failure with GetLastError: ERROR_INVALID_TASK_NAME for a class the system does not know,
    // or the error a root <fault call="AvSetMmThreadCharacteristics"> sets. Only the registration is
    // kept; the thread's scheduling is not changed (priorities are the business of lib/).
    HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, DWORD* TaskIndex) noexcept override;
    // FALSE with ERROR_INVALID_HANDLE or ERROR_INVALID_PARAMETER (or a root fault's error).
    BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) noexcept override;
    BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) noexcept override;
};

// The one virtual audio system of the process (what AudioSystem() answers while virtual hardware is
// in use).
clAudioSystem& VirtualAudioSystem();

// The component creation of the virtual hardware, shared by the audio system and the ASIO driver
// loader.
HRESULT VirtualCoCreateInstance(REFCLSID rclsid, IUnknown* pOuter, DWORD dwClsContext, REFIID riid,
                                void** ppv) noexcept;
