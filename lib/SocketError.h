#pragma once
// Exception helpers shared by the socket and socket address files: rethrowing with an operation's
// prefix while keeping the error code, and resolver errors, whose codes the run-time library has no
// texts for.

#include "lib/Exception.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netdb.h>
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

// Throws an X for a failed getaddrinfo/getnameinfo: pszWhat, ": " and the resolver's text (the
// run-time library's for EAI_SYSTEM), carrying errno for EAI_SYSTEM and the resolver code otherwise.
template <class X> [[noreturn]] void SocketError_ThrowResolver(const char* pszWhat, int iResult, int iErrno)
{
    char szText[256];
    const char* pszText =
        iResult == EAI_SYSTEM ? strerror_r(iErrno, szText, sizeof(szText)) : gai_strerror(iResult);
    std::string strText = pszText ? pszText : "";
    // Never more than the system text buffer holds.
    if (strText.size() > 1024)
        strText.resize(1024);
    throw X(clSocketErrorAccess<X>(std::string(pszWhat) + ": " + strText,
                                   iResult == EAI_SYSTEM ? iErrno : iResult));
}
