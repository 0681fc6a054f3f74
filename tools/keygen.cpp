// orvane-keygen DIR: creates the key set an installation needs.
//
//   host.pub.pem      host verification key (X.509 SubjectPublicKeyInfo PEM), read by the daemon
//   host.key.pem      the host's private key (unencrypted PKCS #8 PEM), for the host tool only
//   endpoint.key.pem  endpoint identity key (PKCS #8 PEM encrypted with a random password)
//   endpoint.pass     that password, on the first line
//   endpoint.pub.pem  endpoint public key, for hosts that verify the endpoint
//
// All keys are ECDSA on secp256r1. Private files are created with mode 0600. Nothing that exists
// is overwritten: the set is written only when none of its files is there yet, and a set that
// cannot be written completely is removed again.

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pkcs8.h>
#include <botan/x509_key.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct stKeyFile
{
    const char* cpName;
    mode_t Mode;
    std::string strContents;
};

static void Usage(FILE* fpOut, const char* cpProg)
{
    std::fprintf(fpOut,
                 "usage: %s DIR\n"
                 "Creates a new key set in DIR (created when missing):\n"
                 "  host.pub.pem      host verification key, read by the daemon\n"
                 "  host.key.pem      host private key, for the host tool (mode 0600)\n"
                 "  endpoint.key.pem  endpoint identity key, encrypted PKCS #8 (mode 0600)\n"
                 "  endpoint.pass     its password, first line (mode 0600)\n"
                 "  endpoint.pub.pem  endpoint public key, for hosts\n"
                 "Existing files are never overwritten.\n",
                 cpProg);
}

static std::string JoinPath(const std::string& strDir, const char* cpName)
{
    if (!strDir.empty() && strDir.back() == '/')
        return strDir + cpName;
    return strDir + "/" + cpName;
}

// Writes the whole text into a new file; fails when the file exists. A file it created but could
// not complete is removed.
static bool WriteNew(const std::string& strPath, mode_t Mode, const std::string& strText)
{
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

static void Wipe(std::string& str)
{
    volatile char* vcp = str.data();
    for (size_t i = 0; i < str.size(); i++)
        vcp[i] = 0;
    str.clear();
}

static int Generate(const std::string& strDir)
{
    static const char* const cpNames[] = {"host.pub.pem", "host.key.pem", "endpoint.key.pem", "endpoint.pass",
                                          "endpoint.pub.pem"};
    struct stat Stat;
    if (stat(strDir.c_str(), &Stat) != 0)
    {
        if (errno != ENOENT || mkdir(strDir.c_str(), 0700) != 0)
        {
            std::fprintf(stderr, "orvane-keygen: cannot create directory %s: %s\n", strDir.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    else if (!S_ISDIR(Stat.st_mode))
    {
        std::fprintf(stderr, "orvane-keygen: %s is not a directory\n", strDir.c_str());
        return 1;
    }
    for (const char* cpName : cpNames)
    {
        std::string strPath = JoinPath(strDir, cpName);
        if (lstat(strPath.c_str(), &Stat) == 0)
        {
            std::fprintf(stderr, "orvane-keygen: %s exists, refusing to overwrite it\n", strPath.c_str());
            return 1;
        }
    }

    Botan::AutoSeeded_RNG RNG;
    Botan::EC_Group Group("secp256r1");
    Botan::ECDSA_PrivateKey HostKey(RNG, Group);
    Botan::ECDSA_PrivateKey EndpointKey(RNG, Group);

    // 24 random bytes give a 32-character password without padding or line breaks.
    Botan::secure_vector<uint8_t> PassBytes = RNG.random_vec(24);
    std::string strPassword = Botan::base64_encode(PassBytes);

    std::vector<stKeyFile> Files;
    Files.push_back({"host.pub.pem", 0644, Botan::X509::PEM_encode(HostKey)});
    Files.push_back({"host.key.pem", 0600, Botan::PKCS8::PEM_encode(HostKey)});
    Files.push_back({"endpoint.key.pem", 0600, Botan::PKCS8::PEM_encode(EndpointKey, RNG, strPassword)});
    Files.push_back({"endpoint.pass", 0600, strPassword + "\n"});
    Files.push_back({"endpoint.pub.pem", 0644, Botan::X509::PEM_encode(EndpointKey)});
    Wipe(strPassword);

    int iResult = 0;
    std::vector<std::string> Written;
    for (stKeyFile& File : Files)
    {
        std::string strPath = JoinPath(strDir, File.cpName);
        if (iResult == 0)
        {
            if (WriteNew(strPath, File.Mode, File.strContents))
                Written.push_back(strPath);
            else
                iResult = 1;
        }
        Wipe(File.strContents);
    }
    if (iResult != 0)
    {
        // Half a set would only make the next run refuse: take back what this run wrote.
        for (const std::string& strPath : Written)
            unlink(strPath.c_str());
        return iResult;
    }
    std::printf("orvane-keygen: key set written to %s\n", strDir.c_str());
    return 0;
}

int main(int argc, char* argv[])
{
    const char* cpProg = (argc > 0 && argv[0] != nullptr) ? argv[0] : "orvane-keygen";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        Usage(stdout, cpProg);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-')
    {
        Usage(stderr, cpProg);
        return 2;
    }
    try
    {
        return Generate(argv[1]);
    }
    catch (const std::exception& X)
    {
        std::fprintf(stderr, "orvane-keygen: %s\n", X.what());
        return 1;
    }
}
