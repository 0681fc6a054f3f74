#pragma once
// The exception family: every failure in the system is one of these, thrown by value and caught by
// reference. A message always starts with "clClass::Operation(): ".

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>

// Anything that hands out its text through c_str() (clString, std::string) may serve as a message.
template <class S>
concept clMessageText = requires(const S& s)
{
    {
        s.c_str()
        } -> std::convertible_to<const char*>;
};

class clException : public std::exception
{
public:
    explicit clException(const char* pszMessage);
    clException(const char* pszMessage, int32_t iErrorCode);
    explicit clException(const std::string& strMessage) : clException(strMessage.c_str()) {}
    clException(const std::string& strMessage, int32_t iErrorCode)
        : clException(strMessage.c_str(), iErrorCode)
    {
    }
    template <clMessageText S> explicit clException(const S& Message) : clException(Message.c_str()) {}
    template <clMessageText S>
    clException(const S& Message, int32_t iErrorCode) : clException(Message.c_str(), iErrorCode)
    {
    }
    clException(const clException&) = default;
    clException& operator=(const clException&) = default;

    virtual ~clException() override;
    virtual const char* what() const noexcept override;
    // Appends ": " and the run-time library's text for iErrorCode.
    virtual void AppendErrorText(int32_t iErrorCode);

    int32_t GetCode() const noexcept { return iCode; }

protected:
    struct NoText
    {
    };
    // Stores the code without appending any text; for derived classes that append their own.
    clException(const char* pszMessage, int32_t iErrorCode, NoText);

    int32_t iCode;
    std::string strMessage;
};

class clWinException : public clException
{
public:
    explicit clWinException(const char* pszMessage) : clException(pszMessage) {}
    clWinException(const char* pszMessage, int32_t iErrorCode);
    explicit clWinException(const std::string& strMessage) : clWinException(strMessage.c_str()) {}
    clWinException(const std::string& strMessage, int32_t iErrorCode)
        : clWinException(strMessage.c_str(), iErrorCode)
    {
    }
    template <clMessageText S> explicit clWinException(const S& Message) : clWinException(Message.c_str()) {}
    template <clMessageText S>
    clWinException(const S& Message, int32_t iErrorCode) : clWinException(Message.c_str(), iErrorCode)
    {
    }
    clWinException(const clWinException&) = default;
    clWinException& operator=(const clWinException&) = default;

    virtual ~clWinException() override;
    // Appends ": " and the system's text for iErrorCode when the system has one.
    virtual void AppendSystemText(int32_t iErrorCode);

    // The system's text for an error code, or null when the code has none.
    static const char* SystemText(int32_t iErrorCode) noexcept;
};

#define CL_DECLARE_EXCEPTION(Name, Base)                                                                     \
    class Name : public Base                                                                                 \
    {                                                                                                        \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        Name(const Name&) = default;                                                                         \
        Name& operator=(const Name&) = default;                                                              \
        virtual ~Name() override;                                                                            \
    }

CL_DECLARE_EXCEPTION(clXString, clException);
CL_DECLARE_EXCEPTION(clXXml, clException);
CL_DECLARE_EXCEPTION(clXQueue, clException);
CL_DECLARE_EXCEPTION(clXSocket, clException);
CL_DECLARE_EXCEPTION(clXSocketError, clXSocket);
CL_DECLARE_EXCEPTION(clXSocketAddr, clException);
CL_DECLARE_EXCEPTION(clXAudioEngine, clException);
CL_DECLARE_EXCEPTION(clXNullEngine, clXAudioEngine);
CL_DECLARE_EXCEPTION(clXOrvaneConnection, clException);
CL_DECLARE_EXCEPTION(clXThread, clWinException);
CL_DECLARE_EXCEPTION(clXDateTime, clWinException);
CL_DECLARE_EXCEPTION(clXFileIO, clWinException);
CL_DECLARE_EXCEPTION(clXDirTree, clWinException);
CL_DECLARE_EXCEPTION(clXEnvironment, clWinException);
CL_DECLARE_EXCEPTION(clXWinEngine, clWinException);
CL_DECLARE_EXCEPTION(clXASIOEngine, clWinException);

#undef CL_DECLARE_EXCEPTION
