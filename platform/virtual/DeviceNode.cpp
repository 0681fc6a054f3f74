#include "platform/DeviceNode.h"

#include "platform/virtual/KernelObjects.h"
#include "platform/virtual/VirtualAudioSystem.h"
#include "platform/virtual/VirtualHardware.h"

#include <cstring>
#include <string>

namespace
{
// A node handle is its position in the description plus one (0 is never a node).
const stVirtualDevNode* Node(const clVirtualHardware& Hw, DEVINST dn) noexcept
{
    if (dn == 0 || dn > Hw.DevNodes().size())
        return nullptr;
    return &Hw.DevNodes()[dn - 1];
}

// The size protocol shared by every property query.
CONFIGRET AnswerProperty(DEVPROPTYPE Type, const void* pValue, ULONG uSize, DEVPROPTYPE* pType, BYTE* pBuffer,
                         ULONG* pSize) noexcept
{
    *pType = Type;
    if (*pSize < uSize)
    {
        *pSize = uSize;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(pBuffer, pValue, uSize);
    *pSize = uSize;
    return CR_SUCCESS;
}

CONFIGRET AnswerString(const std::string& strValue, DEVPROPTYPE* pType, BYTE* pBuffer, ULONG* pSize)
{
    const std::wstring w = VirtualToWide(strValue);
    return AnswerProperty(DEVPROP_TYPE_STRING, w.c_str(), static_cast<ULONG>((w.size() + 1) * sizeof(WCHAR)),
                          pType, pBuffer, pSize);
}

CONFIGRET CheckQuery(const DEVPROPKEY* pKey, DEVPROPTYPE* pType, BYTE* pBuffer, ULONG* pSize,
                     ULONG ulFlags) noexcept
{
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    if (pKey == nullptr || pType == nullptr || pSize == nullptr || (pBuffer == nullptr && *pSize != 0))
        return CR_INVALID_POINTER;
    return CR_SUCCESS;
}

// The interface paths of one class, for one node or all, as one NUL-separated list.
std::wstring InterfaceList(const clVirtualHardware& Hw, const GUID& Class, int iNode, ULONG ulFlags)
{
    std::wstring List;
    for (size_t i = 0; i < Hw.DevNodes().size(); ++i)
    {
        if (iNode >= 0 && static_cast<int>(i) != iNode)
            continue;
        for (const stVirtualInterface& If : Hw.DevNodes()[i].Interfaces)
        {
            if (If.ClassGuid != Class)
                continue;
            if (!If.bPresent && (ulFlags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) == 0)
                continue;
            List += VirtualToWide(If.strPath);
            List += L'\0';
        }
    }
    List += L'\0';
    return List;
}

CONFIGRET ListFor(const GUID* pClass, DEVINSTID_W pDeviceID, ULONG ulFlags, std::wstring& List)
{
    if (pClass == nullptr)
        return CR_INVALID_POINTER;
    if ((ulFlags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0)
        return CR_INVALID_FLAG;
    auto pHw = clVirtualHardware::Current();
    int iNode = -1;
    if (pDeviceID != nullptr && *pDeviceID != 0)
    {
        iNode = pHw->FindDevNode(VirtualToUtf8(pDeviceID));
        if (iNode < 0)
            return CR_INVALID_DEVICE_ID;
    }
    List = InterfaceList(*pHw, *pClass, iNode, ulFlags);
    return CR_SUCCESS;
}
} // namespace

CONFIGRET clVirtualAudioSystem::CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID,
                                                   ULONG ulFlags) noexcept
{
    if (pdnDevInst == nullptr)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if ((ulFlags & ~CM_LOCATE_DEVNODE_PHANTOM) != 0)
        return CR_INVALID_FLAG;
    try
    {
        auto pHw = clVirtualHardware::Current();
        const int i = pHw->FindDevNode(VirtualToUtf8(pDeviceID));
        if (pDeviceID == nullptr || i < 0)
            return CR_NO_SUCH_DEVNODE;
        *pdnDevInst = static_cast<DEVINST>(i + 1);
        return CR_SUCCESS;
    }
    catch (...)
    {
        return CR_FAILURE;
    }
}

CONFIGRET clVirtualAudioSystem::CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) noexcept
{
    if (pdnDevInst == nullptr)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    try
    {
        auto pHw = clVirtualHardware::Current();
        const stVirtualDevNode* p = Node(*pHw, dnDevInst);
        if (p == nullptr)
            return CR_INVALID_DEVNODE;
        const int i = p->strParent.empty() ? -1 : pHw->FindDevNode(p->strParent);
        if (i < 0)
            return CR_NO_SUCH_DEVNODE;
        *pdnDevInst = static_cast<DEVINST>(i + 1);
        return CR_SUCCESS;
    }
    catch (...)
    {
        return CR_FAILURE;
    }
}

CONFIGRET clVirtualAudioSystem::CM_Get_DevNode_PropertyW(DEVINST dnDevInst, const DEVPROPKEY* PropertyKey,
                                                         DEVPROPTYPE* PropertyType, BYTE* PropertyBuffer,
                                                         ULONG* PropertyBufferSize, ULONG ulFlags) noexcept
{
    if (const CONFIGRET cr =
            CheckQuery(PropertyKey, PropertyType, PropertyBuffer, PropertyBufferSize, ulFlags);
        cr != CR_SUCCESS)
        return cr;
    try
    {
        auto pHw = clVirtualHardware::Current();
        const stVirtualDevNode* p = Node(*pHw, dnDevInst);
        if (p == nullptr)
            return CR_INVALID_DEVNODE;
        if (*PropertyKey == DEVPKEY_Device_InstanceId)
            return AnswerString(p->strId, PropertyType, PropertyBuffer, PropertyBufferSize);
        if (*PropertyKey == DEVPKEY_Device_BusReportedDeviceDesc && p->bHasBusDesc)
            return AnswerString(p->strBusDesc, PropertyType, PropertyBuffer, PropertyBufferSize);
        if (*PropertyKey == DEVPKEY_Device_Address && p->bHasAddress)
            return AnswerProperty(DEVPROP_TYPE_UINT32, &p->uAddress, sizeof(p->uAddress), PropertyType,
                                  PropertyBuffer, PropertyBufferSize);
        *PropertyType = DEVPROP_TYPE_EMPTY;
        return CR_NO_SUCH_VALUE;
    }
    catch (...)
    {
        return CR_FAILURE;
    }
}

CONFIGRET clVirtualAudioSystem::CM_Get_Device_Interface_PropertyW(
    LPCWSTR pszDeviceInterface, const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
    BYTE* PropertyBuffer, ULONG* PropertyBufferSize, ULONG ulFlags) noexcept
{
    if (pszDeviceInterface == nullptr)
        return CR_INVALID_POINTER;
    if (const CONFIGRET cr =
            CheckQuery(PropertyKey, PropertyType, PropertyBuffer, PropertyBufferSize, ulFlags);
        cr != CR_SUCCESS)
        return cr;
    try
    {
        auto pHw = clVirtualHardware::Current();
        int iNode = -1;
        if (pHw->FindInterface(VirtualToUtf8(pszDeviceInterface), &iNode) == nullptr)
            return CR_NO_SUCH_DEVICE_INTERFACE;
        if (*PropertyKey == DEVPKEY_Device_InstanceId)
            return AnswerString(pHw->DevNodes()[static_cast<size_t>(iNode)].strId, PropertyType,
                                PropertyBuffer, PropertyBufferSize);
        *PropertyType = DEVPROP_TYPE_EMPTY;
        return CR_NO_SUCH_VALUE;
    }
    catch (...)
    {
        return CR_FAILURE;
    }
}

CONFIGRET clVirtualAudioSystem::CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, LPGUID InterfaceClassGuid,
                                                                   DEVINSTID_W pDeviceID,
                                                                   ULONG ulFlags) noexcept
{
    if (pulLen == nullptr)
        return CR_INVALID_POINTER;
    *pulLen = 0;
    try
    {
        std::wstring List;
        const CONFIGRET cr = ListFor(InterfaceClassGuid, pDeviceID, ulFlags, List);
        if (cr == CR_SUCCESS)
            *pulLen = static_cast<ULONG>(List.size());
        return cr;
    }
    catch (...)
    {
        return CR_FAILURE;
    }
}

CONFIGRET clVirtualAudioSystem::CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid,
                                                              DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                                              ULONG BufferLen, ULONG ulFlags) noexcept
{
    if (Buffer == nullptr || BufferLen == 0)
        return CR_INVALID_POINTER;
    try
    {
        std::wstring List;
        const CONFIGRET cr = ListFor(InterfaceClassGuid, pDeviceID, ulFlags, List);
        if (cr != CR_SUCCESS)
            return cr;
        if (List.size() > BufferLen)
        {
            Buffer[0] = 0;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(Buffer, List.data(), List.size() * sizeof(WCHAR));
        return CR_SUCCESS;
    }
    catch (...)
    {
        return CR_FAILURE;
    }
}
