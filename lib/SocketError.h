#pragma once
// Exception helpers shared by the socket and socket address files: rethrowing with an operation's
// prefix while keeping the error code, and resolver errors, whose codes the run-time library has no
// texts for.

#include "lib/Exception.h"
#include "lib/SystemSocket.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

// Gives access to the message and to the constructor that appends no text.
template <class X> class clSocketErrorAccess : public X
{
public:
    clSocketErrorAccess(const X& Other, const char* pszPrefix) : X(Other)
    {
        this->strMessage.insert(0, pszPrefix);
    }
    clSocketErrorAccess(const std::string& strMessage, int32_t iCode)
        : X(strMessage.c_str(), iCode, typename clSocketErrorAccess::NoText{})
    {
    }
};

// Throws an X (exactly that class) with pszPrefix in front of Other's text and Other's code.
template <class X> [[noreturn]] void SocketError_ThrowPrefixed(const X& Other, const char* pszPrefix)
{
    throw X(clSocketErrorAccess<X>(Other, pszPrefix));
}

// Throws an X for a failed getaddrinfo/getnameinfo: pszWhat, ": " and the resolver's text, carrying
// the code the system gives for it (on POSIX errno for EAI_SYSTEM, the resolver code otherwise).
template <class X> [[noreturn]] void SocketError_ThrowResolver(const char* pszWhat, int iResult, int iErrno)
{
    char szText[256];
    int32_t iCode = 0;
    const char* pszText = clSystem::ResolverText(iResult, iErrno, szText, sizeof(szText), iCode);
    std::string strText = pszText ? pszText : "";
    // Never more than the system text buffer holds.
    if (strText.size() > 1024)
        strText.resize(1024);
    throw X(clSocketErrorAccess<X>(std::string(pszWhat) + ": " + strText, iCode));
}
