#include "lib/Win32Socket.h"

#include <stdexcept>

#include "lib/System.h"

std::atomic<int32_t> clWin32Socket::iInstances{0};

clWin32Socket::clWin32Socket()
{
    if (iInstances.fetch_add(1) != 0)
        return;
    if (const char* pszFailure = clSystem::StartSockets())
    {
        iInstances.fetch_sub(1);
        throw std::runtime_error(pszFailure);
    }
}

clWin32Socket::~clWin32Socket()
{
    if (iInstances.fetch_sub(1) == 1)
        clSystem::StopSockets();
}
