// An ASIO driver of our own for tests on Windows: an in-process component server whose driver plays
// into files and records from files, so that the host side's registry and component loading, the
// callbacks on the driver's thread and the data can be checked bit for bit.
//
// Settings, from the environment when the host calls init:
//   ORVANE_FILEDRV_DIR    directory of the files: each output channel with a buffer appends exactly
//                         the bytes of every half it was given to out-<channel>.raw (the files are
//                         emptied by each start); input channel c reads in-<channel>.raw over and
//                         over (silence without it)
//   ORVANE_FILEDRV_RESET  after that many halves the driver asks the host for a reset (0: never)
//   ORVANE_FILEDRV_PLAIN  1: bufferSwitch without time information, even for a host that takes it
// init fails, with a message, unless the host hands over a window as the system reference.
//
// Two inputs and two outputs; PCM as 32-bit little-endian integers at 44.1 to 192 kHz, native DSD
// with eight one-bit samples per byte, first sample in the most significant bit, at 64 and 128 times
// 44.1 kHz; a DSD buffer size counts one-bit samples. The clock runs four times faster than real
// time, so tests stay short.

#include "platform/Asio.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// {6F7276E1-A510-4D17-9E2A-3C1B5D0F7A21}
constexpr CLSID CLSID_FileDriver = {
    0x6F7276E1, 0xA510, 0x4D17, {0x9E, 0x2A, 0x3C, 0x1B, 0x5D, 0x0F, 0x7A, 0x21}};
// The same id as CLSID_FileDriver in text form: the registry entries use the text,
// DllGetClassObject compares the binary form, so both must change together.
constexpr const char* pszClsid = "{6F7276E1-A510-4D17-9E2A-3C1B5D0F7A21}";
constexpr const char* pszDriverName = "orvane file driver";
constexpr long iChannels = 2;
constexpr double dSpeed = 4.0;

// Set in DllMain; DllRegisterServer needs it to find the path of this DLL, since a null module
// would name the host's executable instead.
HMODULE g_hModule = nullptr;
// Driver objects alive, counted by constructor and destructor. Together with g_iLocks it decides
// whether DllCanUnloadNow lets the module go.
std::atomic<long> g_iObjects{0};
std::atomic<long> g_iLocks{0};

void CopyText(char* pOut, size_t sizeOut, const char* pszText)
{
    // snprintf cuts text that is too long and still terminates it; the "%s" keeps a percent sign
    // in the text from being read as a format.
    std::snprintf(pOut, sizeOut, "%s", pszText);
}

// The process's environment block, which the host sets whatever run-time library it uses.
std::string Env(const char* pszName)
{
    char sz[1024];
    // On success the result is the length without the terminator; if the buffer is too small it is
    // the size needed, which is at least sizeof(sz). An unset variable and a value longer than
    // 1023 characters therefore both come back as an empty string.
    const DWORD dwLen = GetEnvironmentVariableA(pszName, sz, sizeof(sz));
    return dwLen != 0 && dwLen < sizeof(sz) ? std::string(sz, dwLen) : std::string();
}

uint64_t NowNs()
{
    // Milliseconds scaled to nanoseconds. The tick count advances in steps of several
    // milliseconds, so neighbouring halves can carry the same time.
    return GetTickCount64() * 1000000u;
}

// The host's order of calls is init, then format and rate, createBuffers, start, stop,
// disposeBuffers. Run works on its own thread between start and stop and shares the buffers, files
// and position with the host's calls under Mutex, which it releases while it calls the host and
// while it waits for the next period.
class clFileDriver final : public IASIO
{
public:
    clFileDriver() { ++g_iObjects; }
    ~clFileDriver()
    {
        stop();
        disposeBuffers();
        --g_iObjects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        // ASIO has no interface id of its own: a host passes the driver's class id as the
        // interface id too, so that id must be answered here with the IASIO pointer.
        if (riid == IID_IUnknown || riid == CLSID_FileDriver)
        {
            *ppv = static_cast<IASIO*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++iRefs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because the object may be gone by the time the value is
        // returned.
        const long i = --iRefs;
        if (i == 0)
            delete this;
        return static_cast<ULONG>(i);
    }

    ASIOBool init(void* sysHandle) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (sysHandle == nullptr || !IsWindow(static_cast<HWND>(sysHandle)))
        {
            strError = "no window handle";
            return ASIOFalse;
        }
        strDir = Env("ORVANE_FILEDRV_DIR");
        // strtol gives 0 for text without a number, so an unset variable leaves the reset request
        // off; Run treats negative values the same way.
        iResetAfter = std::strtol(Env("ORVANE_FILEDRV_RESET").c_str(), nullptr, 10);
        bPlain = Env("ORVANE_FILEDRV_PLAIN") == "1";
        // createBuffers, start and getChannels refuse to work until this is set.
        bInit = true;
        return ASIOTrue;
    }
    void getDriverName(char* name) override { CopyText(name, 32, pszDriverName); }
    long getDriverVersion() override { return 1; }
    void getErrorMessage(char* string) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // 124 characters, like the 32 for the name above, is the room ASIO has the host provide;
        // longer text is cut.
        CopyText(string, 124, strError.c_str());
    }

    ASIOError start() override
    {
        std::unique_lock<std::mutex> Lock(Mutex);
        if (!bInit || Buffers.empty())
            return ASE_InvalidMode;
        // This has to come before the files are opened: a second start would otherwise empty the
        // output files of the run in progress.
        if (bRunning)
            return ASE_OK;
        for (stBuffer& b : Buffers)
        {
            const std::string strPath =
                strDir + "\\" + (b.bInput ? "in-" : "out-") + std::to_string(b.iChannel) + ".raw";
            // A file that can't be opened leaves a null pointer and start still succeeds. Run then
            // delivers silence for such an input and drops the data of such an output.
            b.pFile = std::fopen(strPath.c_str(), b.bInput ? "rb" : "wb");
        }
        bRunning = true;
        // Still true from an earlier stop; left that way, Run would leave its loop before the
        // first half.
        bStopping = false;
        uPosition = 0;
        // The new thread first waits for Mutex, which start holds until it returns, so it sees all
        // of the state set above.
        Clock = std::thread([this] { Run(); });
        return ASE_OK;
    }

    ASIOError stop() override
    {
        std::unique_lock<std::mutex> Lock(Mutex);
        if (!bRunning)
            return ASE_OK;
        // Set under the lock, so that Run can't check the flag, miss the notification and then
        // sleep out its period.
        bStopping = true;
        Cond.notify_all();
        // Run needs Mutex again after the host's callback and after its wait. Joining with the
        // lock held would leave both threads waiting for each other.
        Lock.unlock();
        // Waits for a callback in progress, so that nothing runs once stop returns.
        if (Clock.joinable() && Clock.get_id() != std::this_thread::get_id())
            Clock.join();
        Lock.lock();
        bRunning = false;
        // Closing flushes the output, so a test can read complete files after stop. The buffers
        // stay, and start may be called again without createBuffers.
        for (stBuffer& b : Buffers)
            if (b.pFile != nullptr)
            {
                std::fclose(b.pFile);
                b.pFile = nullptr;
            }
        return ASE_OK;
    }

    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override
    {
        if (!bInit)
            return ASE_NotPresent;
        *numInputChannels = iChannels;
        *numOutputChannels = iChannels;
        return ASE_OK;
    }
    // One half in each direction, counted in samples of the current format; 0 until createBuffers
    // has set a size.
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override
    {
        *inputLatency = *outputLatency = iBufferSize;
        return ASE_OK;
    }
    // A granularity of -1 tells the host that sizes are powers of two between the limits.
    // createBuffers takes its limits from here, so both agree: 64 to 4096 for PCM, 512 to 32768
    // for DSD.
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override
    {
        // In DSD the sizes count one-bit samples.
        const long iScale = bDSD ? 8 : 1;
        *minSize = 64 * iScale;
        *maxSize = 4096 * iScale;
        *preferredSize = 512 * iScale;
        *granularity = -1;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override
    {
        // Exact comparison works because these whole numbers have exact double values. Only the
        // list of the current format counts: 44100 is refused while DSD is set.
        static const double adPCM[] = {44100, 48000, 88200, 96000, 176400, 192000};
        static const double adDSD[] = {2822400, 5644800};
        if (bDSD)
        {
            for (double d : adDSD)
                if (d == sampleRate)
                    return ASE_OK;
        }
        else
        {
            for (double d : adPCM)
                if (d == sampleRate)
                    return ASE_OK;
        }
        return ASE_NoClock;
    }
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override
    {
        *sampleRate = bDSD ? dDSDRate : dPCMRate;
        return ASE_OK;
    }
    // PCM and DSD each keep their own rate, so switching the format and back restores the earlier
    // one. Run reads the rate once, when its thread begins.
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override
    {
        if (canSampleRate(sampleRate) != ASE_OK)
            return ASE_NoClock;
        (bDSD ? dDSDRate : dPCMRate) = sampleRate;
        return ASE_OK;
    }
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override
    {
        // numSources carries the capacity of the array in and the number of entries filled out.
        if (*numSources < 1)
            return ASE_InvalidParameter;
        // Clearing the entry also gives it index 0, the one reference setClockSource accepts.
        clocks[0] = ASIOClockSource{};
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = ASIOTrue;
        CopyText(clocks[0].name, sizeof(clocks[0].name), "Internal");
        *numSources = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(long reference) override
    {
        return reference == 0 ? ASE_OK : ASE_InvalidParameter;
    }
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override
    {
        // uPosition moves on only after the host's callback, so a host that asks from within it
        // gets the position of the first sample of the half it is handling. The time is that of
        // this call.
        std::lock_guard<std::mutex> Lock(Mutex);
        if (!bRunning)
            return ASE_SPNotAdvancing;
        *sPos = AsioHalves<ASIOSamples>(uPosition);
        *tStamp = AsioHalves<ASIOTimeStamp>(NowNs());
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override
    {
        if (info->channel < 0 || info->channel >= iChannels)
            return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        // A channel counts as active while it has a buffer, whether or not the driver runs.
        for (const stBuffer& b : Buffers)
            if (b.iChannel == info->channel && b.bInput == (info->isInput != ASIOFalse))
                info->isActive = ASIOTrue;
        info->channelGroup = 0;
        info->type = bDSD ? ASIOSTDSDInt8MSB1 : ASIOSTInt32LSB;
        std::snprintf(info->name, sizeof(info->name), "%s %ld", info->isInput ? "In" : "Out",
                      info->channel + 1);
        return ASE_OK;
    }

    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // Buffers that exist must go through disposeBuffers first, as the host still holds
        // pointers into them.
        if (!bInit || !Buffers.empty() || callbacks == nullptr)
            return ASE_InvalidMode;
        long iMin = 0, iMax = 0, iPreferred = 0, iGranularity = 0;
        getBufferSize(&iMin, &iMax, &iPreferred, &iGranularity);
        // The last test finds powers of two: 512 & 511 is 0 and passes, 768 & 767 is 512 and is
        // refused.
        if (bufferSize < iMin || bufferSize > iMax || (bufferSize & (bufferSize - 1)) != 0)
            return ASE_InvalidMode;
        // Bytes of one half: 512 PCM samples take 2048 bytes, 4096 DSD samples take 512.
        const size_t sizeHalf =
            bDSD ? static_cast<size_t>(bufferSize) / 8 : static_cast<size_t>(bufferSize) * 4;
        for (long i = 0; i < numChannels; ++i)
        {
            if (bufferInfos[i].channelNum < 0 || bufferInfos[i].channelNum >= iChannels)
            {
                // Without this the entries made so far would cause the next createBuffers to be
                // refused.
                Buffers.clear();
                return ASE_InvalidParameter;
            }
            stBuffer b;
            b.bInput = bufferInfos[i].isInput != ASIOFalse;
            b.iChannel = bufferInfos[i].channelNum;
            b.Data.assign(2 * sizeHalf, 0);
            Buffers.push_back(std::move(b));
        }
        // The pointers are handed out only once every entry has passed, so a failed call leaves
        // the host's array as it was. They hold until disposeBuffers.
        for (long i = 0; i < numChannels; ++i)
        {
            bufferInfos[i].buffers[0] = Buffers[static_cast<size_t>(i)].Data.data();
            bufferInfos[i].buffers[1] = Buffers[static_cast<size_t>(i)].Data.data() + sizeHalf;
        }
        sizeHalfBytes = sizeHalf;
        iBufferSize = bufferSize;
        Callbacks = *callbacks;
        // A host that takes time information is given it.
        bTimeInfo =
            !bPlain &&
            Callbacks.asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
            Callbacks.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
        return ASE_OK;
    }

    ASIOError disposeBuffers() override
    {
        // Before the lock, because stop takes Mutex itself, and before the buffers are freed,
        // because Run still uses them.
        stop();
        std::lock_guard<std::mutex> Lock(Mutex);
        Buffers.clear();
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }

    ASIOError future(long selector, void* opt) override
    {
        auto* pFormat = static_cast<ASIOIoFormat*>(opt);
        switch (selector)
        {
        // Answers through future report success as ASE_SUCCESS, a value different from the ASE_OK
        // of the other methods.
        case kAsioCanDoIoFormat:
            return pFormat != nullptr &&
                           (pFormat->FormatType == kASIOPCMFormat || pFormat->FormatType == kASIODSDFormat)
                       ? ASE_SUCCESS
                       : ASE_NotPresent;
        case kAsioGetIoFormat:
            if (pFormat == nullptr)
                return ASE_InvalidParameter;
            pFormat->FormatType = bDSD ? kASIODSDFormat : kASIOPCMFormat;
            return ASE_SUCCESS;
        case kAsioSetIoFormat:
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            if (pFormat == nullptr ||
                (pFormat->FormatType != kASIOPCMFormat && pFormat->FormatType != kASIODSDFormat))
                return ASE_InvalidParameter;
            // The format fixes how many bytes a sample takes: 512 samples are 2048 bytes in PCM
            // but 64 in DSD. It therefore can't change under existing buffers.
            if (!Buffers.empty())
                return ASE_InvalidMode;
            bDSD = pFormat->FormatType == kASIODSDFormat;
            return ASE_SUCCESS;
        }
        case kAsioEnableTimeCodeRead:
        case kAsioDisableTimeCodeRead:
            return ASE_SUCCESS;
        default:
            return ASE_InvalidParameter;
        }
    }
    // Nothing to do: Run takes the half as soon as the callback returns, so the host must have
    // filled it by then.
    ASIOError outputReady() override { return ASE_OK; }

private:
    // One per entry of the host's array, in the same order. The file is open only between start
    // and stop.
    struct stBuffer
    {
        bool bInput = false;
        long iChannel = 0;
        std::vector<unsigned char> Data; // both halves
        FILE* pFile = nullptr;
    };

    // The driver's thread: one half per period, input halves read before the host is called, output
    // halves written after it.
    void Run()
    {
        const double dRate = bDSD ? dDSDRate : dPCMRate;
        // 512 samples at 44100 Hz last 11.6 ms, which dSpeed shortens to a period of 2.9 ms.
        const auto Period = std::chrono::duration<double>(iBufferSize / dRate / dSpeed);
        auto Next = std::chrono::steady_clock::now();
        long iHalf = 0;
        long iHalves = 0;
        std::unique_lock<std::mutex> Lock(Mutex);
        while (!bStopping)
        {
            const size_t sizeOffset = static_cast<size_t>(iHalf) * sizeHalfBytes;
            for (stBuffer& b : Buffers)
            {
                if (!b.bInput)
                    continue;
                unsigned char* p = b.Data.data() + sizeOffset;
                size_t sizeRead = 0;
                // The second try continues from the start of the file when the end falls inside a
                // half: with 3000 bytes and halves of 2048, the second half takes the last 952
                // bytes and then the first 1096. The limit of two keeps an empty file from looping
                // forever.
                for (int iTry = 0; iTry < 2 && b.pFile != nullptr && sizeRead < sizeHalfBytes; ++iTry)
                {
                    sizeRead += std::fread(p + sizeRead, 1, sizeHalfBytes - sizeRead, b.pFile);
                    if (sizeRead < sizeHalfBytes)
                        std::rewind(b.pFile);
                }
                // Fills what no file supplied with silence. In DSD that needs as many ones as
                // zeros, and 0x69 is 01101001; zero bytes would be a full-scale offset.
                std::memset(p + sizeRead, bDSD ? 0x69 : 0, sizeHalfBytes - sizeRead);
            }
            ASIOTime Time{};
            Time.timeInfo.speed = 1.0;
            Time.timeInfo.sampleRate = dRate;
            Time.timeInfo.samplePosition = AsioHalves<ASIOSamples>(uPosition);
            Time.timeInfo.systemTime = AsioHalves<ASIOTimeStamp>(NowNs());
            Time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid | kSpeedValid;
            // Copied under the lock, since the calls below are made without it.
            const ASIOCallbacks Cb = Callbacks;
            // Counts from each start and matches once: with 3, the request goes out just before
            // the third half is handed over.
            const bool bReset = iResetAfter > 0 && ++iHalves == iResetAfter;
            Lock.unlock();
            // The host's callbacks may call the driver back; they run without the lock.
            if (bReset)
                Cb.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            if (bTimeInfo)
                Cb.bufferSwitchTimeInfo(&Time, iHalf, ASIOTrue);
            else
                Cb.bufferSwitch(iHalf, ASIOTrue);
            Lock.lock();
            // Same offset as before the callback, as iHalf changes only below. A stop waiting on
            // another thread lets this write finish, so the last half the host filled is in the
            // file.
            for (stBuffer& b : Buffers)
                if (!b.bInput && b.pFile != nullptr)
                    std::fwrite(b.Data.data() + sizeOffset, 1, sizeHalfBytes, b.pFile);
            uPosition += static_cast<uint64_t>(iBufferSize);
            iHalf ^= 1;
            // Deadlines follow from the previous deadline, not from the current time, so the time
            // spent in callbacks doesn't add up. After a slow callback the next halves come
            // without a pause until the clock has caught up.
            Next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(Period);
            // The wait releases Mutex, which lets the host's calls in, and ends early when stop
            // sets the flag.
            Cond.wait_until(Lock, Next, [this] { return bStopping; });
        }
    }

    // Starts at 1 for the creator, clFactory::CreateInstance, which gives that reference up again.
    std::atomic<long> iRefs{1};
    std::mutex Mutex;
    std::condition_variable Cond;
    bool bInit = false;
    std::string strError = "not initialised";
    std::string strDir;
    long iResetAfter = 0;
    bool bPlain = false;
    bool bDSD = false;
    double dPCMRate = 44100;
    double dDSDRate = 2822400;
    std::vector<stBuffer> Buffers;
    size_t sizeHalfBytes = 0;
    long iBufferSize = 0;
    ASIOCallbacks Callbacks{};
    bool bTimeInfo = false;
    bool bRunning = false;
    bool bStopping = false;
    uint64_t uPosition = 0;
    std::thread Clock;
};

class clFactory final : public IClassFactory
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory)
        {
            *ppv = static_cast<IClassFactory*>(this);
            // No AddRef, as the factory is a static object whose counts are fixed values and which
            // is never deleted.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // One factory for the life of the module.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* p = new (std::nothrow) clFileDriver;
        if (p == nullptr)
            return E_OUTOFMEMORY;
        // On success the caller's reference makes two and Release leaves one. On failure Release
        // drops the only one and deletes the driver, with *ppv already null.
        const HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override
    {
        fLock ? ++g_iLocks : --g_iLocks;
        return S_OK;
    }
};

clFactory g_Factory;

// Creates the key or opens an existing one, so registering again overwrites the old values. A null
// pszValue sets the key's default value; the size includes the terminator, as REG_SZ expects.
bool SetString(HKEY hRoot, const std::string& strKey, const char* pszValue, const std::string& strData)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(hRoot, strKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const LONG l = RegSetValueExA(hKey, pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(strData.c_str()),
                                  static_cast<DWORD>(strData.size() + 1));
    RegCloseKey(hKey);
    return l == ERROR_SUCCESS;
}
} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
    {
        g_hModule = hInstance;
        // Nothing here depends on threads coming and going, so the loader can skip those calls,
        // including those for the driver's own thread.
        DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_FileDriver)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_Factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT WINAPI DllCanUnloadNow()
{
    // While a driver object lives, its methods and its thread may still run code of this module.
    return g_iObjects == 0 && g_iLocks == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT WINAPI DllRegisterServer()
{
    char szPath[MAX_PATH];
    const DWORD dwLen = GetModuleFileNameA(g_hModule, szPath, sizeof(szPath));
    // A path that doesn't fit is cut and reported with the full buffer size; registering a cut
    // path would point COM at the wrong file.
    if (dwLen == 0 || dwLen >= sizeof(szPath))
        return E_FAIL;
    // A host lists the keys under SOFTWARE\ASIO, reads the CLSID value and has COM load the DLL
    // named in InprocServer32. With "Both" the object is created in the caller's apartment, so the
    // host gets a direct pointer. The chain ends at the first failure and leaves the entries
    // already written.
    const std::string strClass = std::string("CLSID\\") + pszClsid;
    const bool bOk =
        SetString(HKEY_CLASSES_ROOT, strClass, nullptr, pszDriverName) &&
        SetString(HKEY_CLASSES_ROOT, strClass + "\\InprocServer32", nullptr, szPath) &&
        SetString(HKEY_CLASSES_ROOT, strClass + "\\InprocServer32", "ThreadingModel", "Both") &&
        SetString(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\ASIO\\") + pszDriverName, "CLSID", pszClsid) &&
        SetString(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\ASIO\\") + pszDriverName, "Description",
                  pszDriverName);
    return bOk ? S_OK : E_FAIL;
}

extern "C" HRESULT WINAPI DllUnregisterServer()
{
    // Deletes the key together with its subkeys, such as InprocServer32. The results are ignored,
    // so unregistering also succeeds when nothing was registered.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + pszClsid).c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\ASIO\\") + pszDriverName).c_str());
    return S_OK;
}
