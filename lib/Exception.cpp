#include "lib/Exception.h"

#include "lib/System.h"

// A null message becomes an empty one, because std::string must not be built from null.
clException::clException(const char* pszMessage) : iCode(0), strMessage(pszMessage ? pszMessage : "") {}

clException::clException(const char* pszMessage, int32_t iErrorCode)
    : iCode(iErrorCode), strMessage(pszMessage ? pszMessage : "")
{
    // A virtual call inside a constructor runs this class's version, not an override further down.
    AppendErrorText(iErrorCode);
}

clException::clException(const char* pszMessage, int32_t iErrorCode, NoText)
    : iCode(iErrorCode), strMessage(pszMessage ? pszMessage : "")
{
}

clException::~clException() = default;

const char* clException::what() const noexcept
{
    return strMessage.c_str();
}

void clException::AppendErrorText(int32_t iErrorCode)
{
    char szText[256];
    const char* pszText = clSystem::ErrorText(iErrorCode, szText, sizeof(szText));
    strMessage += ": ";
    strMessage += pszText;
}

clWinException::clWinException(const char* pszMessage, int32_t iErrorCode)
    : clException(pszMessage, iErrorCode, NoText{})
{
    AppendSystemText(iErrorCode);
}

clWinException::~clWinException() = default;

void clWinException::AppendSystemText(int32_t iErrorCode)
{
    const char* pszText = SystemText(iErrorCode);
    // An unknown code adds nothing to the message; iCode still holds the number.
    if (pszText)
    {
        strMessage += ": ";
        strMessage += pszText;
    }
}

const char* clWinException::SystemText(int32_t iErrorCode) noexcept
{
    return clSystem::SystemText(iErrorCode);
}

// Defined out of line, these destructors give each class's vtable one home.
clXString::~clXString() = default;
clXXml::~clXXml() = default;
clXQueue::~clXQueue() = default;
clXSocket::~clXSocket() = default;
clXSocketError::~clXSocketError() = default;
clXSocketAddr::~clXSocketAddr() = default;
clXAudioEngine::~clXAudioEngine() = default;
clXNullEngine::~clXNullEngine() = default;
clXOrvaneConnection::~clXOrvaneConnection() = default;
clXThread::~clXThread() = default;
clXDateTime::~clXDateTime() = default;
clXFileIO::~clXFileIO() = default;
clXDirTree::~clXDirTree() = default;
clXEnvironment::~clXEnvironment() = default;
clXWinEngine::~clXWinEngine() = default;
clXASIOEngine::~clXASIOEngine() = default;
