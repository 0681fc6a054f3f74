// orvane-keygen DIR: creates the key set an installation needs.
//
//   host.pub.pem      host verification key (X.509 SubjectPublicKeyInfo PEM), read by the daemon
//   host.key.pem      the host's private key (unencrypted PKCS #8 PEM), for the host tool only
//   endpoint.key.pem  endpoint identity key (PKCS #8 PEM encrypted with a random password)
//   endpoint.pass     that password, on the first line
//   endpoint.pub.pem  endpoint public key, for hosts that verify the endpoint
//
// All keys are ECDSA on secp256r1. Private files are readable by their owner only (mode 0600, on
// Windows an access list with the owner alone). Nothing that exists
// is overwritten: the set is written only when none of its files is there yet, and a set that
// cannot be written completely is removed again.

#include <botan/auto_rng.h>
#include <botan/base64.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pkcs8.h>
#include <botan/x509_key.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/KeyFileSystem.h"

struct stKeyFile
{
    const char* cpName;
    bool bPrivate; // only the owner reads it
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
    if (!KeyFiles_MakeDir(strDir))
        return 1;
    for (const char* cpName : cpNames)
    {
        std::string strPath = JoinPath(strDir, cpName);
        if (KeyFiles_Exists(strPath))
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
    Files.push_back({"host.pub.pem", false, Botan::X509::PEM_encode(HostKey)});
    Files.push_back({"host.key.pem", true, Botan::PKCS8::PEM_encode(HostKey)});
    Files.push_back({"endpoint.key.pem", true, Botan::PKCS8::PEM_encode(EndpointKey, RNG, strPassword)});
    Files.push_back({"endpoint.pass", true, strPassword + "\n"});
    Files.push_back({"endpoint.pub.pem", false, Botan::X509::PEM_encode(EndpointKey)});
    Wipe(strPassword);

    int iResult = 0;
    std::vector<std::string> Written;
    for (stKeyFile& File : Files)
    {
        std::string strPath = JoinPath(strDir, File.cpName);
        if (iResult == 0)
        {
            if (KeyFiles_WriteNew(strPath, File.bPrivate, File.strContents))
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
            KeyFiles_Remove(strPath);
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
