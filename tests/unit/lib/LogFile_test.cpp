/*
 * Checks clLogFile writing to a file, to standard error and in journal form, along with the
 * excerpt and repeat-limit helpers. File tests write through the log, read the file back with
 * Contents and let Unstamp replace the time stamps, so whole texts can be compared. Standard error
 * tests capture the stream instead, and each capture must be fetched before the next one starts.
 * The threaded tests put the thread's number into every line, so that mixed or lost lines can be
 * traced.
 */
#include "lib/LogFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "SystemCodes.h"
#include "tests/unit/lib/TempDir.h"

namespace
{
class LogFileFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        strDir = Dir.Dir();
        strPath = Dir.Path("orvane.log");
    }
    // Opens the file anew on each call, and some tests call it while the log is still open. They
    // rely on a line having reached the file when Write returns.
    std::string Contents() const
    {
        std::ifstream In(strPath);
        std::stringstream Text;
        Text << In.rdbuf();
        return Text.str();
    }
    TempDir Dir;
    std::string strDir;
    std::string strPath;
};

// Replaces every time stamp "YYYY/MM/DD HH:MM:SS" in a text by "T".
std::string Unstamp(const std::string& strText)
{
    // A d stands for any digit and every other character for itself. The shape is 19 characters
    // long; sizeof also counts the terminator, hence the - 1.
    const char szShape[] = "dddd/dd/dd dd:dd:dd";
    const size_t uStamp = sizeof(szShape) - 1;
    std::string strOut;
    size_t i = 0;
    while (i < strText.size())
    {
        // The length test comes first and switches the loop off near the end of the text, so
        // nothing is read past it.
        bool bStamp = i + uStamp <= strText.size();
        for (size_t k = 0; bStamp && k < uStamp; ++k)
            bStamp = szShape[k] == 'd' ? isdigit(static_cast<unsigned char>(strText[i + k])) != 0
                                       : strText[i + k] == szShape[k];
        // A match skips all 19 characters and leaves one T. Otherwise a single character is copied
        // and the search goes on at the next, so a stamp is found at any position.
        if (bStamp)
        {
            strOut += 'T';
            i += uStamp;
        }
        else
            strOut += strText[i++];
    }
    return strOut;
}

class clRecordingLog : public clLogFile
{
public:
    void OnWrite(char cMarker, const char* pszMessage, const char* pszExtra) override
    {
        strCalls += cMarker;
        strCalls += pszMessage;
        // The extra text is null for calls that have none, and a null pointer must not be added to
        // a std::string.
        strCalls += pszExtra ? pszExtra : "<none>";
        strCalls += bOpen ? " open;" : " closed;";
    }
    std::string strCalls;
};
} // namespace

using LogFileTest = LogFileFixture;

TEST_F(LogFileTest, FileLineForms)
{
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    EXPECT_TRUE(Log.IsOpen());
    EXPECT_TRUE(Log.Write('+', "x"));
    EXPECT_TRUE(Log.WriteText('!', "clSocket::Bind(): bind()", "detail"));
    EXPECT_TRUE(Log.WriteSysError('#', "sys", 2));
    // A code without a system text is still printed, here in hexadecimal, with nothing after the
    // bracket but a space.
    EXPECT_TRUE(Log.WriteSysError('#', "none", 0x7ABCDEF1));
    // 13 shows that WriteErrno prints decimal; in hexadecimal it would read d.
    EXPECT_TRUE(Log.WriteErrno('?', "errno", 13));
    EXPECT_TRUE(Log.Write(' ', clString("from a clString")));
    Log.Close();
    EXPECT_FALSE(Log.IsOpen());

    const std::string strMissing = SystemCodes::SystemTextOr(2, "No such file or directory");
    // The first newline comes from Open, which starts each run with an empty line.
    EXPECT_EQ(Unstamp(Contents()), "\n"
                                   "+ T x\n"
                                   "! T clSocket::Bind(): bind(): detail\n"
                                   "# T sys: (2) " +
                                       strMissing +
                                       "\n"
                                       "# T none: (7abcdef1) \n"
                                       "? T errno: (13) Permission denied\n"
                                       "  T from a clString\n");
}

// The stamp is the local time: in a zone 5:30 ahead of UTC it cannot pass for UTC.
TEST_F(LogFileTest, StampIsTheLocalTime)
{
    // Restores the zone in its destructor, so a fatal assertion that leaves the test early cannot
    // pass the changed zone on to later tests.
    struct clZone
    {
        clZone()
        {
            const char* psz = getenv("TZ");
            // An unset variable and an empty one are different states, so the flag is kept beside
            // the string. The value is copied because the pointer from getenv may not outlive a
            // change of the environment.
            bHad = psz != nullptr;
            strOld = bHad ? psz : "";
            // In this notation the offset is what must be added to local time to reach UTC, so the
            // minus sign means ahead of it.
            SystemCodes::SetZone("ORV-5:30");
        }
        ~clZone() { SystemCodes::SetZone(bHad ? strOld.c_str() : nullptr); }
        bool bHad;
        std::string strOld;
    } Zone;
    auto Line = [](time_t t)
    {
        struct tm tmLocal;
        SystemCodes::LocalTime(t, tmLocal);
        char szStamp[32];
        strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &tmLocal);
        return std::string("+ ") + szStamp + " x\n";
    };

    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    // The clock may tick between the two readings, so the line may carry any second from tBefore
    // to tAfter.
    const time_t tBefore = time(nullptr);
    EXPECT_TRUE(Log.Write('+', "x"));
    const time_t tAfter = time(nullptr);
    Log.Close();
    const std::string strLine = Contents().substr(1); // after the run's empty line
    bool bMatch = false;
    for (time_t t = tBefore; t <= tAfter; ++t)
        bMatch = bMatch || strLine == Line(t);
    EXPECT_TRUE(bMatch) << strLine << " expected " << Line(tBefore);
}

TEST_F(LogFileTest, OpenAppendsAndReopenTruncates)
{
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    Log.Write(' ', "first run");
    Log.Close();
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    Log.Write(' ', "second run");
    EXPECT_EQ(Unstamp(Contents()), "\n  T first run\n\n  T second run\n");

    // Reopen empties the file and starts it with a new empty line, so both earlier runs are gone.
    ASSERT_TRUE(Log.Reopen());
    EXPECT_TRUE(Log.IsOpen());
    Log.Write(' ', "after reopen");
    EXPECT_EQ(Unstamp(Contents()), "\n  T after reopen\n");
    Log.Close();
}

TEST_F(LogFileTest, FailedOpenLeavesASilentLog)
{
    clLogFile Log;
    std::string strMissing = strDir + "/no/such/dir/orvane.log";
    EXPECT_FALSE(Log.Open(strMissing.c_str()));
    EXPECT_EQ(Log.GetLastError(), ENOENT);
    EXPECT_FALSE(Log.IsOpen());

    // Captured to show that a log that failed to open does not fall back to standard error.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Log.Write('+', "x"));
    EXPECT_FALSE(Log.WriteText('+', "x", "y"));
    EXPECT_FALSE(Log.WriteSysError('+', "x", 2));
    EXPECT_FALSE(Log.WriteErrno('+', "x", 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(Log.Reopen());

    EXPECT_FALSE(Log.Open(static_cast<const char*>(nullptr)));
    // This log never had a path, so Reopen has nothing to go by.
    clLogFile Fresh;
    EXPECT_FALSE(Fresh.Reopen());
    EXPECT_FALSE(Fresh.Write(' ', "nothing open"));
}

TEST_F(LogFileTest, FailedReopenLeavesASilentLog)
{
    if (!SystemCodes::kCanRemoveOpenFiles)
        GTEST_SKIP() << "this system keeps an open file and its folder";
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    // With the file and its folder both gone, Reopen cannot create the file again and must end up
    // closed.
    ASSERT_TRUE(std::filesystem::remove(strPath));
    ASSERT_TRUE(std::filesystem::remove(strDir));
    EXPECT_FALSE(Log.Reopen());
    EXPECT_EQ(Log.GetLastError(), ENOENT);
    EXPECT_FALSE(Log.IsOpen());
    EXPECT_FALSE(Log.Write('+', "x"));
    // Puts the folder back, because the fixture's Dir still refers to it.
    ASSERT_TRUE(std::filesystem::create_directory(strDir));
}

TEST_F(LogFileTest, StandardErrorLineForms)
{
    clLogFile Log;
    ASSERT_TRUE(Log.OpenStdErr("orvane", 4321));
    EXPECT_TRUE(Log.IsOpen());
    EXPECT_TRUE(Log.Reopen()); // nothing to reopen
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Log.Write('+', "x"));
    EXPECT_TRUE(Log.WriteText('!', "msg", "text"));
    EXPECT_TRUE(Log.WriteSysError('#', "sys", 2));
    EXPECT_TRUE(Log.WriteErrno('?', "err", 2));
    Log.Close(); // must leave standard error open
    // Goes round the log straight to the stream, so it appears in the capture only if Close left
    // standard error alone.
    fputs("still open\n", stderr);
    const std::string strMissing = SystemCodes::SystemTextOr(2, "No such file or directory");
    // Lines on standard error carry the name and number given to OpenStdErr in place of the marker
    // and time stamp.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvane] (4321): x\n"
              "[orvane] (4321): msg: text\n"
              "[orvane] (4321): sys: (2) " +
                  strMissing +
                  "\n"
                  "[orvane] (4321): err: (2) No such file or directory\n"
                  "still open\n");

    ASSERT_TRUE(Log.OpenStdErr(nullptr, 7));
    testing::internal::CaptureStderr();
    Log.Write(' ', "no ident");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[] (7): no ident\n");
    Log.Close();
}

TEST_F(LogFileTest, OnWriteComesFirst)
{
    clRecordingLog Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    Log.Write('+', "a");
    Log.WriteText('-', "b", "t");
    Log.WriteSysError('#', "c", 2);
    Log.WriteErrno('?', "d", 2);
    Log.Close();
    Log.Write('*', "e"); // called even when nothing is written
    // The error calls hand over no extra text, so the system's wording for code 2 is absent. The
    // last entry shows the hook running on a closed log.
    EXPECT_EQ(Log.strCalls, "+a<none> open;-bt open;#c<none> open;?d<none> open;*e<none> closed;");
}

TEST_F(LogFileTest, LongLinesAreWrittenWhole)
{
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    std::string strLong(5000, 'q');
    EXPECT_TRUE(Log.WriteText(' ', strLong.c_str(), strLong.c_str()));
    Log.Close();
    std::string strText = Contents();
    // The empty line's newline, marker and space, stamp, space, message, colon and space, text,
    // newline: 10026 bytes. A fixed buffer anywhere on the way would make it less.
    EXPECT_EQ(strText.size(), 1 + 2 + 19 + 1 + 5000 + 2 + 5000 + 1);
}

TEST(LogFileExcerptTest, OutsideTextIsCutAndDefused)
{
    const std::string strLong(1000, 'n');
    // "é" is two bytes: a cut inside it keeps neither.
    const std::string strSplit = std::string(255, 'a') + "\xC3\xA9" + "tail";
    // Exactly 256 bytes pass uncut, and the note after a cut gives the full original length. Each
    // control character becomes one question mark, so outside text cannot begin a log line of its
    // own.
    struct
    {
        std::string strIn;
        size_t uMax;
        std::string strOut;
    } const Cases[] = {
        {"short name", 256, "short name"},
        {std::string(256, 'x'), 256, std::string(256, 'x')},
        {strLong, 256, std::string(256, 'n') + "... [cut, 1000 bytes]"},
        {strSplit, 256, std::string(255, 'a') + "... [cut, 261 bytes]"},
        {"line\nforged\r\x1B[2J\x7F", 256, "line?forged??[2J?"},
        {"", 256, ""},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(std::string(
                      clLogFile::Excerpt(clString(Case.strIn.c_str(), Case.strIn.size()), Case.uMax).c_str()),
                  Case.strOut)
            << Case.strIn.substr(0, 40);
    EXPECT_EQ(std::string(clLogFile::Excerpt(static_cast<const char*>(nullptr)).c_str()), "");
}

TEST(LogFileRepeatLimitTest, OneLinePerIntervalWithACount)
{
    // Times are passed in, so the test needs no waiting. The line admitted at 100 opens a window
    // up to 110, and the five lines from 101 to 105 are held and counted.
    clLogRepeatLimit Limit(10.0);
    EXPECT_TRUE(Limit.Admit(100.0));
    EXPECT_EQ(Limit.TakeHeld(100.5), 0u);
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(Limit.Admit(101.0 + i));
    // Not before the interval is over; then once, and the next window counts again.
    EXPECT_EQ(Limit.TakeHeld(109.9), 0u);
    // Reporting the five starts a new window at 110, which is why the line at 115 is held and
    // counted at 120.
    EXPECT_EQ(Limit.TakeHeld(110.0), 5u);
    EXPECT_EQ(Limit.TakeHeld(110.1), 0u);
    EXPECT_FALSE(Limit.Admit(115.0));
    EXPECT_EQ(Limit.TakeHeld(119.0), 0u);
    EXPECT_EQ(Limit.TakeHeld(120.0), 1u);
    // A quiet interval: the next line goes out at once.
    EXPECT_TRUE(Limit.Admit(131.0));
    // The line admitted at 131 opened a window of its own, so this one is held again.
    EXPECT_FALSE(Limit.Admit(131.5));
}

TEST(LogFileGlobalTest, StartsClosed)
{
    // Holds only while no other test in the same program leaves g_Log open.
    EXPECT_FALSE(g_Log.IsOpen());
    EXPECT_FALSE(g_Log.Write(' ', "nowhere"));
}

// Lines written from many threads at once must come out whole.
class LogFileThreadTest : public LogFileFixture
{
};

TEST_F(LogFileThreadTest, LinesNeverInterleave)
{
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    const int iThreads = 8, iLines = 300;
    std::vector<std::thread> Threads;
    for (int t = 0; t < iThreads; ++t)
        Threads.emplace_back(
            [&, t]
            {
                // Each thread has its own letter and length, for example 250 times d for thread 3,
                // so a piece from another thread shows in either one.
                std::string strPad(100 + 50 * t, static_cast<char>('a' + t));
                for (int i = 0; i < iLines; ++i)
                    Log.WriteText('*', ("thread " + std::to_string(t)).c_str(), strPad.c_str());
            });
    for (auto& Thread : Threads)
        Thread.join();
    Log.Close();

    std::istringstream In(Contents());
    std::string strLine;
    std::getline(In, strLine);
    EXPECT_EQ(strLine, "");
    std::vector<int> Counts(iThreads, 0);
    while (std::getline(In, strLine))
    {
        const std::string strHead = "* T thread ";
        std::string strPlain = Unstamp(strLine);
        ASSERT_EQ(strPlain.compare(0, strHead.size(), strHead), 0) << strLine.substr(0, 80);
        // Reads a single digit, which is enough only while there are fewer than ten threads.
        int t = strPlain[strHead.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < iThreads) << strLine.substr(0, 80);
        ASSERT_EQ(strPlain.substr(strHead.size() + 1),
                  ": " + std::string(100 + 50 * t, static_cast<char>('a' + t)));
        ++Counts[t];
    }
    // Whole lines are not sufficient: each thread's 300 must all have arrived.
    for (int c : Counts)
        EXPECT_EQ(c, iLines);
}

TEST_F(LogFileTest, JournalLinesCarryOnlyThePriority)
{
    clLogFile Log;
    ASSERT_TRUE(Log.OpenJournal());
    testing::internal::CaptureStderr();
    Log.Write('#', "error");
    Log.WriteText('!', "warning", "text");
    Log.Write('?', "notice");
    Log.Write(' ', "info");
    Log.Write('+', "session");
    // The markers map to syslog levels in angle brackets: # to 3, ! to 4, ? to 5, and both the
    // space and + to 6. There is no stamp, name or number.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<3>error\n<4>warning: text\n<5>notice\n<6>info\n<6>session\n");
    // A plain standard error log afterwards has its prefix back.
    ASSERT_TRUE(Log.OpenStdErr("orvane", 9));
    testing::internal::CaptureStderr();
    Log.Write('#', "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvane] (9): x\n");
    // Reopen succeeds on a standard error log, but ReopenAppend needs a file and refuses.
    EXPECT_FALSE(Log.ReopenAppend());
    Log.Close();
}

TEST_F(LogFileTest, ReopenAppendKeepsAnUnmovedFile)
{
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    Log.Write(' ', "before");
    ASSERT_TRUE(Log.ReopenAppend());
    Log.Write(' ', "after");
    Log.Close();
    // Unlike Reopen, this keeps the earlier line, and unlike Open it adds no second empty line.
    EXPECT_EQ(Unstamp(Contents()), "\n  T before\n  T after\n");
    EXPECT_FALSE(Log.ReopenAppend());
}

// logrotate moves the file while sessions log: every line lands whole in one file or the other.
TEST_F(LogFileThreadTest, ReopenAppendWhileWritingLosesNoLine)
{
    if (!SystemCodes::kCanRemoveOpenFiles)
        GTEST_SKIP() << "this system does not move an open file";
    clLogFile Log;
    ASSERT_TRUE(Log.Open(strPath.c_str()));
    const std::string strMoved = strPath + ".1";
    // Each thread writes until it has written 200 lines after the reopen (bounded all the same).
    const int iThreads = 4, iAfter = 200, iMaxLines = 200000;
    std::atomic<int> iWritten{0};
    std::atomic<bool> bReopened{false};
    std::vector<int> Lines(iThreads, 0);
    std::vector<std::thread> Threads;
    for (int t = 0; t < iThreads; ++t)
        Threads.emplace_back(
            [&, t]
            {
                int iLeft = iAfter;
                for (int i = 0; i < iMaxLines && iLeft > 0; ++i)
                {
                    // Read before the line is written. Only if the reopen was already over is the
                    // line sure to be in the new file; a flag read afterwards could count a line
                    // that went to the old one.
                    const bool bAfter = bReopened.load();
                    Log.WriteText(' ', ("t" + std::to_string(t)).c_str(), std::to_string(i).c_str());
                    // Each thread writes only its own element, and the main thread reads them
                    // after the join, so no lock is needed.
                    Lines[t] = i + 1;
                    iWritten++;
                    if (bAfter)
                        iLeft--;
                }
            });
    // Waits until the old file holds a fair number of lines, but gives up after ten seconds so
    // that a stuck writer cannot hang the loop.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (iWritten.load() < 2000 && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::yield();
    // The open file follows its new name, so lines keep going to the moved file until ReopenAppend
    // opens the old path again.
    ASSERT_EQ(rename(strPath.c_str(), strMoved.c_str()), 0);
    EXPECT_TRUE(Log.ReopenAppend());
    bReopened.store(true);
    for (auto& Thread : Threads)
        Thread.join();
    Log.Close();

    std::vector<std::vector<int>> Seen(iThreads);
    size_t uNewLines = 0;
    for (const std::string& strFile : {strMoved, strPath})
    {
        std::ifstream In(strFile);
        std::string strLine;
        while (std::getline(In, strLine))
        {
            if (strLine.empty())
                continue;
            std::string strPlain = Unstamp(strLine);
            // Marker, space, T, space and the letter t take five characters, so the thread number
            // starts at index 5.
            ASSERT_EQ(strPlain.compare(0, 5, "  T t"), 0) << strLine;
            const size_t uColon = strPlain.find(": ");
            ASSERT_NE(uColon, std::string::npos) << strLine;
            Seen[std::stoi(strPlain.substr(5, uColon - 5))].push_back(std::stoi(strPlain.substr(uColon + 2)));
            if (strFile == strPath)
                uNewLines++;
        }
    }
    unlink(strMoved.c_str());
    // Four threads with 200 counted lines each give at least 800. Lines written between the reopen
    // and the flag may add more.
    EXPECT_GE(uNewLines, static_cast<size_t>(iThreads * iAfter));
    for (int t = 0; t < iThreads; ++t)
    {
        // The old file's lines come first, so each thread's numbers run in order without a gap.
        ASSERT_EQ(Seen[t].size(), static_cast<size_t>(Lines[t])) << "thread " << t;
        for (int i = 0; i < Lines[t]; ++i)
            ASSERT_EQ(Seen[t][i], i) << "thread " << t;
    }
}
