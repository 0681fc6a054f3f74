#include "lib/Win32Socket.h"

std::atomic<int32_t> clWin32Socket::iInstances{0};

// The first holder would start the socket layer and the last one clean it up; BSD sockets are ready
// without either.
clWin32Socket::clWin32Socket() noexcept
{
    iInstances.fetch_add(1);
}

clWin32Socket::~clWin32Socket()
{
    iInstances.fetch_sub(1);
}
