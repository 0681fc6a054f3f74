/*
 * Reads settings from the process environment and turns each failure into a clXEnvironment. Both
 * readers check the name first, then ask clSystem and throw on a nonzero error code.
 */
#include "daemon/Environment.h"

#include "lib/Exception.h"
#include "lib/System.h"

#include <cstring>
#include <string>

// A name that no environment can hold is refused before the system is asked.
static bool ValidName(const char* cpName)
{
    // The null test must come first, as the others read the text. An '=' would end the name early
    // in a NAME=value entry.
    return cpName != nullptr && cpName[0] != '\0' && std::strchr(cpName, '=') == nullptr;
}

bool clEnvironment::IsSet(const char* cpName)
{
    if (!ValidName(cpName))
        throw clXEnvironment("clEnvironment::IsSet(): GetEnvironmentVariable()",
                             clSystem::kErrInvalidArgument);
    std::string strValue;
    if (const int32_t iError = clSystem::ReadEnvironment(cpName, strValue))
        throw clXEnvironment("clEnvironment::IsSet(): GetEnvironmentVariable()", iError);
    // A variable set to the empty text counts as not set, so callers fall back to their defaults.
    return !strValue.empty();
}

clString clEnvironment::GetValue(const char* cpName)
{
    if (!ValidName(cpName))
        throw clXEnvironment("clEnvironment::GetValue(): GetEnvironmentVariable()",
                             clSystem::kErrInvalidArgument);
    std::string strValue;
    if (const int32_t iError = clSystem::ReadEnvironment(cpName, strValue))
        throw clXEnvironment("clEnvironment::GetValue(): GetEnvironmentVariable()", iError);
    // Built from a C string, so the value ends at its first NUL.
    return clString(strValue.c_str());
}
