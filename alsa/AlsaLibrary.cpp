/*
 * Loads libasound at run time and hands out one table of its functions. The first Alsa() call runs
 * Load(), which opens the library and looks up each listed call by name; later calls return the
 * same table by reference.
 */
#include "alsa/AlsaLibrary.h"

#include "alsa/AlsaEngine.h"

#include <dlfcn.h>

namespace
{
const char* const kSoName = "libasound.so.2";

stAlsaLibrary Load()
{
    void* hLibrary = dlopen(kSoName, RTLD_NOW | RTLD_LOCAL);
    if (hLibrary == nullptr)
    {
        const char* pszWhy = dlerror();
        throw clXAlsaEngine(clString("clAlsaEngine: ") + (pszWhy != nullptr ? pszWhy : kSoName));
    }
    stAlsaLibrary Lib;
// One missing call fails the whole load. The handle is closed before the throw, so a later attempt
// starts afresh and no half-filled table gets out.
#define ORVANE_ALSA_RESOLVE(name)                                                                            \
    if ((Lib.name = reinterpret_cast<decltype(Lib.name)>(dlsym(hLibrary, #name))) == nullptr)                \
    {                                                                                                        \
        dlclose(hLibrary);                                                                                   \
        throw clXAlsaEngine(clString("clAlsaEngine: ") + kSoName + " has no " #name);                        \
    }
    ORVANE_ALSA_CALLS(ORVANE_ALSA_RESOLVE)
#undef ORVANE_ALSA_RESOLVE
    return Lib;
}
} // namespace

// Initialisation of a function's static is thread-safe, so callers racing for the first use still
// share one load.
const stAlsaLibrary& Alsa()
{
    // A failed load throws out of the initialisation, so the next use tries again.
    static const stAlsaLibrary Lib = Load();
    return Lib;
}
