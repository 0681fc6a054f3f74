#pragma once
// The ASIO state of the process: the list of installed drivers (read from the registry once, on first
// use, and never again), the one loaded driver with the engine that holds it, and the engine whose
// stream receives the driver's callbacks.
//
// Only one driver is loaded in the process, and only one engine may hold it: a second engine that
// asks for a driver while another holds one is refused instead of pulling the driver away from a
// running stream.

#include "platform/AsioDrivers.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class clASIOEngine;

class clASIODriverList
{
public:
    enum class eLoad
    {
        Loaded,
        Failed, // no listed driver of that name, or it could not be created
        Busy    // another engine holds the driver
    };

    clASIODriverList(const clASIODriverList&) = delete;
    clASIODriverList& operator=(const clASIODriverList&) = delete;

    // The list of the process, built on the first call.
    static clASIODriverList& Get();

    size_t Count() const { return Drivers.GetEntries().size(); }
    const std::string& Name(size_t sizeIndex) const { return Drivers.GetEntries()[sizeIndex].strName; }

    // Loads, for pOwner, the listed driver whose full name or shortened name (as the listing shows
    // it) is pszName; a driver pOwner held before is released first. strLoaded gets the full name.
    eLoad Load(const clASIOEngine* pOwner, const char* pszName, std::string& strLoaded);
    // What ASIOInit hands to the driver as its system reference.
    void* SystemReference() const { return Drivers.getSystemReference(); }
    // Releases the driver when pOwner holds it; otherwise nothing.
    void Release(const clASIOEngine* pOwner);
    bool IsOwner(const clASIOEngine* pOwner);

    // A name as the listing shows it: 32 characters or more become the first 28 and "...".
    static std::string ShortName(const std::string& strName);

    // The engine the driver callbacks go to, or null.
    static clASIOEngine* CurrentEngine() noexcept { return s_pCurrentEngine.load(); }
    static void SetCurrentEngine(clASIOEngine* pEngine) noexcept { s_pCurrentEngine.store(pEngine); }
    // Clears the current engine when it is pEngine.
    static void ClearCurrentEngine(const clASIOEngine* pEngine) noexcept;

private:
    clASIODriverList() = default;

    AsioDrivers Drivers;
    std::mutex Mutex;
    const clASIOEngine* pHolder = nullptr;

    static std::atomic<clASIOEngine*> s_pCurrentEngine;
};
