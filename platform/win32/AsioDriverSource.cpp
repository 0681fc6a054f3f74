// The system's ASIO drivers: the registry's driver list and class registrations, driver objects made
// by the component runtime, and a hidden message-only window of our own as the system reference.

#include "platform/AsioDrivers.h"

#include "platform/win32/Apartment.h"

#include "platform/virtual/VirtualAsioDriver.h"
#include "platform/virtual/VirtualHardware.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
// A string value of an open key (an expandable one expanded); false when it is absent or not text.
bool ReadString(HKEY hKey, const char* pszValue, std::string& str)
{
    char sz[1024];
    DWORD dwSize = sizeof(sz);
    if (RegGetValueA(hKey, nullptr, pszValue, RRF_RT_REG_SZ, nullptr, sz, &dwSize) != ERROR_SUCCESS)
        return false;
    str.assign(sz, strnlen(sz, sizeof(sz)));
    return true;
}

// The window lives on a thread of its own that pumps its messages for the rest of the process, so a
// driver may post to it from any thread.
class clHostWindow
{
public:
    static HWND Get()
    {
        static clHostWindow s_Window;
        return s_Window.hWnd;
    }

private:
    clHostWindow()
    {
        std::unique_lock<std::mutex> Lock(Mutex);
        std::thread(
            [this]
            {
                WNDCLASSW wc{};
                wc.lpfnWndProc = DefWindowProcW;
                wc.hInstance = GetModuleHandleW(nullptr);
                wc.lpszClassName = L"orvane ASIO host";
                RegisterClassW(&wc);
                HWND h = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         wc.hInstance, nullptr);
                {
                    std::lock_guard<std::mutex> Done(Mutex);
                    hWnd = h;
                    bReady = true;
                }
                Cond.notify_all();
                if (h == nullptr)
                    return;
                MSG Msg;
                while (GetMessageW(&Msg, nullptr, 0, 0) > 0)
                {
                    TranslateMessage(&Msg);
                    DispatchMessageW(&Msg);
                }
            })
            .detach();
        Cond.wait(Lock, [this] { return bReady; });
    }

    std::mutex Mutex;
    std::condition_variable Cond;
    bool bReady = false;
    HWND hWnd = nullptr;
};

class clSystemAsioDriverSource final : public clAsioDriverSource
{
public:
    std::vector<stAsioRegistryKey> Keys() const override
    {
        std::vector<stAsioRegistryKey> v;
        HKEY hAsio = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\asio", 0, KEY_READ, &hAsio) != ERROR_SUCCESS)
            return v;
        for (DWORD dwIndex = 0;; ++dwIndex)
        {
            char szName[256];
            DWORD dwName = sizeof(szName);
            const LONG lResult =
                RegEnumKeyExA(hAsio, dwIndex, szName, &dwName, nullptr, nullptr, nullptr, nullptr);
            if (lResult == ERROR_MORE_DATA)
                continue; // a name longer than a driver's may be
            if (lResult != ERROR_SUCCESS)
                break;
            stAsioRegistryKey k;
            k.strSubKey.assign(szName, dwName);
            HKEY hDriver = nullptr;
            if (RegOpenKeyExA(hAsio, szName, 0, KEY_READ, &hDriver) == ERROR_SUCCESS)
            {
                k.bHasClsid = ReadString(hDriver, "clsid", k.strClsid);
                k.bHasDescription = ReadString(hDriver, "description", k.strDescription);
                RegCloseKey(hDriver);
            }
            v.push_back(k);
        }
        RegCloseKey(hAsio);
        return v;
    }

    bool InprocServer(const std::string& strClsid, std::string& strPath) const override
    {
        strPath.clear();
        // Key names compare without regard to case.
        const std::string strKey = "clsid\\" + strClsid + "\\InprocServer32";
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
            return false;
        const bool bFound = ReadString(hKey, nullptr, strPath);
        RegCloseKey(hKey);
        return bFound;
    }

    bool FileExists(const std::string& strPath) const override
    {
        const DWORD dwAttributes = GetFileAttributesA(strPath.c_str());
        return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    HRESULT Create(const CLSID& Clsid, IASIO** ppDriver) const override
    {
        *ppDriver = nullptr;
        JoinApartment();
        return CoCreateInstance(Clsid, nullptr, CLSCTX_INPROC_SERVER, Clsid,
                                reinterpret_cast<void**>(ppDriver));
    }

    void* SystemReference() const override { return clHostWindow::Get(); }
};
} // namespace

const clAsioDriverSource& clAsioDriverSource::Get()
{
    static const clSystemAsioDriverSource s_System;
    if (clVirtualHardware::InUse())
        return VirtualAsioDriverSource();
    return s_System;
}
