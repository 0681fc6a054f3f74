#include "alsa/AlsaLibrary.h"

#include "alsa/AlsaEngine.h"

#include <dlfcn.h>

namespace
{
stAlsaLibrary Load()
{
    // Never closed: the engine's handles and the plugins ALSA loads live as long as the process.
    void* pHandle = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (pHandle == nullptr)
        throw clXAlsaEngine(clString("dlopen(libasound.so.2): ") + dlerror());
    stAlsaLibrary Library;
#define ORVANE_ALSA_RESOLVE(name, version)                                                                   \
    Library.p_##name = reinterpret_cast<decltype(Library.p_##name)>(dlvsym(pHandle, #name, version));        \
    if (Library.p_##name == nullptr)                                                                         \
        throw clXAlsaEngine(clString("dlvsym(" #name "@" version "): ") + dlerror());
    ORVANE_ALSA_FUNCTIONS(ORVANE_ALSA_RESOLVE)
#undef ORVANE_ALSA_RESOLVE
    return Library;
}
} // namespace

const stAlsaLibrary& AlsaLibrary()
{
    // A failed load throws out of the initialisation, so the next call tries again.
    static const stAlsaLibrary Library = Load();
    return Library;
}
