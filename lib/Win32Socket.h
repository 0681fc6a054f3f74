#pragma once
// Keeps the socket layer started for the process while at least one holder lives: the first holder
// starts it, the last one cleans it up.

#include <atomic>
#include <cstdint>

class clWin32Socket
{
public:
    clWin32Socket();
    ~clWin32Socket();
    clWin32Socket(const clWin32Socket&) = delete;
    clWin32Socket& operator=(const clWin32Socket&) = delete;

    static int32_t GetInstanceCount() noexcept { return iInstances.load(); }

private:
    static std::atomic<int32_t> iInstances;
};
