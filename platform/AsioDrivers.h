#pragma once
// The ASIO driver registry and the host side that loads a driver by name.
//
// Registry: under the local machine's "software\asio" key one sub-key per driver holds the value
// "clsid" and, optionally, "description"; the class registrations name each class's in-process server
// file. A driver is listed when its class identifier (compared without regard to case) is registered
// with a server path whose file exists; the entry keeps its position among the sub-keys, its class
// identifier and its name (the description, or the sub-key's name without one).

#include "platform/Asio.h"

#include <string>
#include <vector>

struct stAsioRegistryKey
{
    std::string strSubKey;
    bool bHasClsid = false;
    std::string strClsid;
    bool bHasDescription = false;
    std::string strDescription;
};

struct stAsioDriverEntry
{
    int32_t iPosition = 0; // among the registry sub-keys
    std::string strName;
    std::string strClsid;
    CLSID Clsid{};
    std::string strServerPath;
};

// Where the registry entries and the driver objects come from: the system's registry and component
// classes, or the simulator's (platform/virtual/).
class clAsioDriverSource
{
public:
    virtual ~clAsioDriverSource() = default;
    // Every sub-key of "software\asio", in enumeration order.
    virtual std::vector<stAsioRegistryKey> Keys() const = 0;
    // The default value of "clsid\{...}\InprocServer32" for a class identifier; false when the class
    // is not registered.
    virtual bool InprocServer(const std::string& strClsid, std::string& strPath) const = 0;
    virtual bool FileExists(const std::string& strPath) const = 0;
    // A new driver object of the class (its interface identifier is the class identifier).
    virtual HRESULT Create(const CLSID& Clsid, IASIO** ppDriver) const = 0;
    // What ASIOInit hands to the driver as the system reference (a window handle), or null.
    virtual void* SystemReference() const = 0;

    // The source of this process: the simulator while virtual hardware is in use (always, where
    // there is no system one), else the system's. Chosen anew on each call.
    static const clAsioDriverSource& Get();
};

// The registry questions, answered by the process's source.
class clAsioDriverRegistry
{
public:
    static std::vector<stAsioRegistryKey> Keys() { return clAsioDriverSource::Get().Keys(); }
    static bool InprocServer(const std::string& strClsid, std::string& strPath)
    {
        return clAsioDriverSource::Get().InprocServer(strClsid, strPath);
    }
    static bool FileExists(const std::string& strPath)
    {
        return clAsioDriverSource::Get().FileExists(strPath);
    }
    // The drivers of a source as listed by the rule above.
    static std::vector<stAsioDriverEntry> List(const clAsioDriverSource& Source);
    static std::vector<stAsioDriverEntry> List() { return List(clAsioDriverSource::Get()); }
};

// The driver list of the process and the loaded driver. The list is read once, at construction, from
// the source chosen then; the drivers are created by that same source.
class AsioDrivers
{
public:
    AsioDrivers();
    AsioDrivers(const AsioDrivers&) = delete;
    AsioDrivers& operator=(const AsioDrivers&) = delete;
    // Releases the loaded driver.
    ~AsioDrivers();

    int32_t asioGetNumDev() const { return static_cast<int32_t>(Entries.size()); }
    // Copies up to maxDrivers names into buffers of 128 bytes each; returns the number of drivers.
    int32_t getDriverNames(char** names, int32_t maxDrivers) const;
    // Releases the loaded driver, then creates the listed driver of exactly that name and makes it the
    // target of the host calls. False when no listed driver has the name or it cannot be created.
    bool loadDriver(const char* name);
    void removeCurrentDriver();
    // The list index of the loaded driver, -1 when none.
    int32_t getCurrentDriverIndex() const;
    // The loaded driver's name into a 128-byte buffer; false when none is loaded.
    bool getCurrentDriverName(char* name) const;
    // The loaded driver (not a new reference), or null.
    IASIO* getCurrentDriver() const { return ASIOGetCurrentDriver(); }

    const std::vector<stAsioDriverEntry>& GetEntries() const { return Entries; }
    // The system reference for ASIOInit.
    void* getSystemReference() const { return Source.SystemReference(); }

private:
    const clAsioDriverSource& Source;
    std::vector<stAsioDriverEntry> Entries;
};
