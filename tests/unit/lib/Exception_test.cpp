/*
 * Fixes the exception hierarchy at compile time and the messages and codes at run time. The static
 * assertions decide which handlers catch which class, so moving a class to another base stops the
 * build. The tests then check how what() is put together: the message, then a colon and the text
 * for the code. clException takes that text from the run-time library and clWinException from the
 * system, and the SystemCodes helpers supply the expected wording for each.
 */
#include "lib/Exception.h"
#include "lib/String.h"

#include <gtest/gtest.h>

#include "SystemCodes.h"

#include <cstring>
#include <string>
#include <type_traits>

// Each class must be catchable through the base the system catches it by.
static_assert(std::is_base_of_v<std::exception, clException>);
static_assert(std::is_base_of_v<clException, clWinException>);
static_assert(std::is_base_of_v<clException, clXString>);
static_assert(std::is_base_of_v<clException, clXXml>);
static_assert(std::is_base_of_v<clException, clXQueue>);
static_assert(std::is_base_of_v<clException, clXSocket>);
static_assert(std::is_base_of_v<clXSocket, clXSocketError>);
static_assert(std::is_base_of_v<clException, clXSocketAddr>);
static_assert(std::is_base_of_v<clException, clXAudioEngine>);
static_assert(std::is_base_of_v<clXAudioEngine, clXNullEngine>);
static_assert(std::is_base_of_v<clException, clXOrvaneConnection>);
// The classes from here to clXASIOEngine sit below clWinException, so a code given to them is
// explained with the system's text.
static_assert(std::is_base_of_v<clWinException, clXThread>);
static_assert(std::is_base_of_v<clWinException, clXDateTime>);
static_assert(std::is_base_of_v<clWinException, clXFileIO>);
static_assert(std::is_base_of_v<clWinException, clXDirTree>);
static_assert(std::is_base_of_v<clWinException, clXEnvironment>);
static_assert(std::is_base_of_v<clWinException, clXWinEngine>);
static_assert(std::is_base_of_v<clWinException, clXASIOEngine>);
// Socket errors must stay out of handlers for clWinException; their codes get the run-time
// library's text, as the Recv() case below shows.
static_assert(!std::is_base_of_v<clWinException, clXSocket>);

TEST(ExceptionTest, MessageAndCode)
{
    clException Plain("clX::Op(): phrase");
    EXPECT_STREQ(Plain.what(), "clX::Op(): phrase");
    EXPECT_EQ(Plain.GetCode(), 0);

    clException WithCode("clX::Op(): open()", 2);
    // The std::string on the right makes EXPECT_EQ compare characters. Between two char pointers
    // it would compare addresses, hence EXPECT_STREQ elsewhere.
    EXPECT_EQ(WithCode.what(), std::string("clX::Op(): open(): ") +
                                   SystemCodes::RuntimeTextOr(2, "No such file or directory"));
    EXPECT_EQ(WithCode.GetCode(), 2);

    // A socket error number is unknown to the run-time library.
    clException Unknown("M", 10054);
    EXPECT_EQ(Unknown.what(), std::string("M: ") + SystemCodes::RuntimeTextOr(10054, "Unknown error 10054"));
    EXPECT_EQ(Unknown.GetCode(), 10054);

    // Throwing by value can copy the object, so a copy has to carry both text and code.
    clException Copy = WithCode;
    EXPECT_STREQ(Copy.what(), WithCode.what());
    EXPECT_EQ(Copy.GetCode(), 2);
}

TEST(ExceptionTest, SystemText)
{
    clWinException Known("M", 2);
    EXPECT_EQ(Known.what(), std::string("M: ") + SystemCodes::SystemTextOr(2, "No such file or directory"));
    EXPECT_EQ(Known.GetCode(), 2);

    // Where the system has no text for a code, the message stays bare, without a trailing colon,
    // and only GetCode() still tells the number.
    clWinException NoText("M", 99999);
    EXPECT_STREQ(NoText.what(), "M");
    EXPECT_EQ(NoText.GetCode(), 99999);

    // Derived from a message alone: code 0 and no system text.
    clXFileIO MessageOnly("clFileIO::Open(): CreateFile(\"x\")");
    EXPECT_STREQ(MessageOnly.what(), "clFileIO::Open(): CreateFile(\"x\")");
    EXPECT_EQ(MessageOnly.GetCode(), 0);

    clXThread Derived("clThread::Create(): pthread_create()", 11);
    EXPECT_EQ(Derived.what(), std::string("clThread::Create(): pthread_create(): ") +
                                  SystemCodes::SystemTextOr(11, "Resource temporarily unavailable"));
}

TEST(ExceptionTest, ThrownByValueCaughtThroughBases)
{
    try
    {
        throw clXSocketError(clString("clSocket::Recv(): ") + "recv()", 104);
    }
    catch (const clXSocket& e)
    {
        // Catching by reference keeps the thrown object whole, so text and code arrive unchanged
        // through the base class.
        EXPECT_EQ(e.what(), std::string("clSocket::Recv(): recv(): ") +
                                SystemCodes::RuntimeTextOr(104, "Connection reset by peer"));
        EXPECT_EQ(e.GetCode(), 104);
    }

    try
    {
        throw clXNullEngine(std::string("clNullEngine::Push(): timed out"));
    }
    catch (const clXAudioEngine& e)
    {
        EXPECT_STREQ(e.what(), "clNullEngine::Push(): timed out");
    }

    try
    {
        // Through std::exception only what() can be reached, so the text alone has to identify the
        // error.
        throw clXEnvironment("clEnv::Get(): getenv()", 22);
    }
    catch (const std::exception& e)
    {
        EXPECT_EQ(e.what(), std::string("clEnv::Get(): getenv(): ") +
                                SystemCodes::SystemTextOr(22, "Invalid argument"));
    }
}
