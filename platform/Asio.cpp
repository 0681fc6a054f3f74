#include "platform/Asio.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace
{
std::mutex g_SwapMutex;
std::atomic<IASIO*> g_pDriver{nullptr};
std::atomic<long> g_iIndex{-1};

// Cuts the text to fit and always terminates it: with uSize 32 at most 31 characters are copied.
// uSize must be at least 1, since 0 would wrap around in the subtraction.
void CopyText(char* pOut, size_t uSize, const char* pszText)
{
    const size_t uLen = strnlen(pszText, uSize - 1);
    std::memcpy(pOut, pszText, uLen);
    pOut[uLen] = '\0';
}
} // namespace

IASIO* ASIOGetCurrentDriver() noexcept
{
    return g_pDriver.load();
}

long ASIOGetCurrentDriverIndex() noexcept
{
    return g_iIndex.load();
}

void ASIOSetCurrentDriver(IASIO* pDriver, long iIndex) noexcept
{
    IASIO* pOld = nullptr;
    {
        std::lock_guard<std::mutex> Lock(g_SwapMutex);
        pOld = g_pDriver.exchange(pDriver);
        g_iIndex = pDriver != nullptr ? iIndex : -1;
    }
    if (pOld != nullptr && pOld != pDriver)
    {
        // Stopping waits for a callback in progress, so nothing runs on the driver once it is released.
        pOld->stop();
        pOld->disposeBuffers();
        pOld->Release();
    }
}

// Except when info is null, errorMessage is filled on every path, even on success, so the return
// value is what tells the outcome. A driver whose init fails stays installed.
ASIOError ASIOInit(ASIODriverInfo* info) noexcept
{
    IASIO* p = g_pDriver.load();
    if (info == nullptr)
        return ASE_InvalidParameter;
    if (p == nullptr)
    {
        CopyText(info->errorMessage, sizeof(info->errorMessage), "No ASIO Driver Found");
        return ASE_NotPresent;
    }
    if (p->init(info->sysRef) == ASIOFalse)
    {
        // The driver is not told a buffer size, so it writes into a local one. That is zeroed and
        // closed by force before CopyText fits it to the field in info.
        char szMessage[124] = {};
        p->getErrorMessage(szMessage);
        szMessage[sizeof(szMessage) - 1] = '\0';
        CopyText(info->errorMessage, sizeof(info->errorMessage), szMessage);
        return ASE_NotPresent;
    }
    CopyText(info->errorMessage, sizeof(info->errorMessage), "No ASIO Driver Error");
    char szName[32] = {};
    p->getDriverName(szName);
    szName[sizeof(szName) - 1] = '\0';
    CopyText(info->name, sizeof(info->name), szName);
    info->driverVersion = p->getDriverVersion();
    return ASE_OK;
}

// Succeeds without a driver too, so calling it twice does no harm.
ASIOError ASIOExit() noexcept
{
    ASIOSetCurrentDriver(nullptr, -1);
    return ASE_OK;
}

// Declares p and returns, so it has to be the whole body of a function. The pointer is loaded
// once: the null check and the call see the same driver.
#define ASIO_FORWARD(Call)                                                                                   \
    IASIO* p = g_pDriver.load();                                                                             \
    if (p == nullptr)                                                                                        \
        return ASE_NotPresent;                                                                               \
    return p->Call

ASIOError ASIOStart() noexcept
{
    ASIO_FORWARD(start());
}

// Leaves the driver installed with its buffers, unlike ASIOExit.
ASIOError ASIOStop() noexcept
{
    ASIO_FORWARD(stop());
}

ASIOError ASIOGetChannels(long* numInputChannels, long* numOutputChannels) noexcept
{
    ASIO_FORWARD(getChannels(numInputChannels, numOutputChannels));
}

ASIOError ASIOGetLatencies(long* inputLatency, long* outputLatency) noexcept
{
    ASIO_FORWARD(getLatencies(inputLatency, outputLatency));
}

ASIOError ASIOGetBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) noexcept
{
    ASIO_FORWARD(getBufferSize(minSize, maxSize, preferredSize, granularity));
}

ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate) noexcept
{
    ASIO_FORWARD(canSampleRate(sampleRate));
}

ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate) noexcept
{
    ASIO_FORWARD(getSampleRate(currentRate));
}

ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate) noexcept
{
    ASIO_FORWARD(setSampleRate(sampleRate));
}

ASIOError ASIOGetClockSources(ASIOClockSource* clocks, long* numSources) noexcept
{
    ASIO_FORWARD(getClockSources(clocks, numSources));
}

ASIOError ASIOSetClockSource(long reference) noexcept
{
    ASIO_FORWARD(setClockSource(reference));
}

ASIOError ASIOGetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) noexcept
{
    ASIO_FORWARD(getSamplePosition(sPos, tStamp));
}

ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info) noexcept
{
    ASIO_FORWARD(getChannelInfo(info));
}

ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) noexcept
{
    ASIO_FORWARD(createBuffers(bufferInfos, numChannels, bufferSize, callbacks));
}

// Replacing the driver does this as well, after stopping it.
ASIOError ASIODisposeBuffers() noexcept
{
    ASIO_FORWARD(disposeBuffers());
}

ASIOError ASIOControlPanel() noexcept
{
    ASIO_FORWARD(controlPanel());
}

ASIOError ASIOFuture(long selector, void* params) noexcept
{
    ASIO_FORWARD(future(selector, params));
}

ASIOError ASIOOutputReady() noexcept
{
    ASIO_FORWARD(outputReady());
}

#undef ASIO_FORWARD
