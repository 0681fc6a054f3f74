#include "daemon/Environment.h"

#include "lib/Exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// A name that no environment can hold is the one read error this platform has: getenv itself
// cannot fail.
static bool ValidName(const char* cpName)
{
    return cpName != nullptr && cpName[0] != '\0' && std::strchr(cpName, '=') == nullptr;
}

bool clEnvironment::IsSet(const char* cpName)
{
    if (!ValidName(cpName))
        throw clXEnvironment("clEnvironment::IsSet(): GetEnvironmentVariable()", EINVAL);
    const char* cpValue = std::getenv(cpName);
    return cpValue != nullptr && cpValue[0] != '\0';
}

clString clEnvironment::GetValue(const char* cpName)
{
    if (!ValidName(cpName))
        throw clXEnvironment("clEnvironment::GetValue(): GetEnvironmentVariable()", EINVAL);
    const char* cpValue = std::getenv(cpName);
    return clString(cpValue != nullptr ? cpValue : "");
}
