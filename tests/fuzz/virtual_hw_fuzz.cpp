// The virtual-hardware file loader on any file: a description is installed or refused with its error,
// never anything else.

#include "lib/Exception.h"
#include "platform/virtual/VirtualHardware.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t sizeData)
{
    static const int iFd = memfd_create("virtual-hw", MFD_CLOEXEC);
    static const std::string strPath = "/proc/self/fd/" + std::to_string(iFd);
    if (iFd < 0 || ftruncate(iFd, 0) != 0 ||
        pwrite(iFd, pData, sizeData, 0) != static_cast<ssize_t>(sizeData))
        std::abort();
    try
    {
        clVirtualHardware::LoadFile(strPath.c_str());
    }
    catch (const clException&)
    {
    }
    clVirtualHardware::Reset();
    return 0;
}
