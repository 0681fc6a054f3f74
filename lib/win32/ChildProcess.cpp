#include "lib/ChildProcess.h"

#include <windows.h>

#include <string>

#include "lib/Exception.h"

int clChildProcess::RunShell(const char* pszCommand)
{
    // The command interpreter's "/c" takes the rest of the line as it is.
    std::string strLine = std::string("cmd.exe /c ") + (pszCommand ? pszCommand : "");
    const int iLen = MultiByteToWideChar(CP_UTF8, 0, strLine.c_str(), -1, nullptr, 0);
    if (iLen <= 0)
        throw clWinException("clChildProcess::RunShell(): CreateProcess()",
                             static_cast<int32_t>(GetLastError()));
    std::wstring wstrLine(static_cast<size_t>(iLen), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, strLine.c_str(), -1, wstrLine.data(), iLen);

    // Only the standard handles are passed on, as POSIX children get only theirs.
    STARTUPINFOW Startup = {};
    Startup.cb = sizeof(Startup);
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    Startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    Startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION Process = {};
    if (!CreateProcessW(nullptr, wstrLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &Startup,
                        &Process))
        throw clWinException("clChildProcess::RunShell(): CreateProcess()",
                             static_cast<int32_t>(GetLastError()));
    CloseHandle(Process.hThread);
    DWORD dwCode = 0;
    const bool bDone = WaitForSingleObject(Process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(Process.hProcess, &dwCode);
    const DWORD dwError = GetLastError();
    CloseHandle(Process.hProcess);
    if (!bDone)
        throw clWinException("clChildProcess::RunShell(): WaitForSingleObject()",
                             static_cast<int32_t>(dwError));
    return static_cast<int>(dwCode);
}
