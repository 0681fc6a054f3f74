#include "tools/KeyFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool KeyFiles_MakeDir(const std::string& strDir)
{
    struct stat Stat;
    if (stat(strDir.c_str(), &Stat) != 0)
    {
        if (errno != ENOENT || mkdir(strDir.c_str(), 0700) != 0)
        {
            std::fprintf(stderr, "orvane-keygen: cannot create directory %s: %s\n", strDir.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    else if (!S_ISDIR(Stat.st_mode))
    {
        std::fprintf(stderr, "orvane-keygen: %s is not a directory\n", strDir.c_str());
        return false;
    }
    return true;
}

bool KeyFiles_Exists(const std::string& strPath)
{
    struct stat Stat;
    return lstat(strPath.c_str(), &Stat) == 0;
}

bool KeyFiles_WriteNew(const std::string& strPath, bool bPrivate, const std::string& strText)
{
    const mode_t Mode = bPrivate ? 0600 : 0644;
    int iFD = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (iFD < 0)
    {
        std::fprintf(stderr, "orvane-keygen: cannot create %s: %s\n", strPath.c_str(), std::strerror(errno));
        return false;
    }
    auto Fail = [&](const char* cpWhat)
    {
        std::fprintf(stderr, "orvane-keygen: cannot %s %s: %s\n", cpWhat, strPath.c_str(),
                     std::strerror(errno));
        if (iFD >= 0)
            close(iFD);
        unlink(strPath.c_str());
        return false;
    };
    // The umask may have taken bits away; private files must not gain any.
    if (fchmod(iFD, Mode) != 0)
        return Fail("set the mode of");
    size_t sizeDone = 0;
    while (sizeDone < strText.size())
    {
        ssize_t iWritten = write(iFD, strText.data() + sizeDone, strText.size() - sizeDone);
        if (iWritten < 0 && errno == EINTR)
            continue;
        if (iWritten < 0)
            return Fail("write");
        if (iWritten == 0)
        {
            errno = ENOSPC;
            return Fail("write");
        }
        sizeDone += static_cast<size_t>(iWritten);
    }
    const int iClose = close(iFD);
    iFD = -1;
    if (iClose != 0)
        return Fail("close");
    return true;
}

void KeyFiles_Remove(const std::string& strPath)
{
    unlink(strPath.c_str());
}
