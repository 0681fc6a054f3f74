// The installation's key material: ORVANE_KEYDIR (default "keys") holds host.pub.pem,
// endpoint.key.pem (encrypted PKCS #8) and endpoint.pass (the key's password, first line).

#include "daemon/OrvaneDaemon.h"

#include "daemon/Environment.h"
#include "lib/BotanCompat.h"
#include "lib/FileIO.h"
#include "lib/LogFile.h"
#include "protocol/KeyMaterial.h"

#include <botan/data_src.h>
#include <botan/secmem.h>

#include <exception>

// The whole file; the buffer is wiped when it is released.
static Botan::secure_vector<uint8_t> ReadKeyFile(const clString& strPath)
{
    clFileIO File;
    File.Open(strPath.c_str(), clFileIO::ACCESS_READ);
    Botan::secure_vector<uint8_t> Data(static_cast<size_t>(File.Size()));
    size_t sizeDone = 0;
    while (sizeDone < Data.size())
    {
        size_t sizeRead = File.Read(Data.data() + sizeDone, Data.size() - sizeDone);
        if (sizeRead == 0)
            break;
        sizeDone += sizeRead;
    }
    Data.resize(sizeDone);
    File.Close();
    return Data;
}

static void LogKeyFailure(const clString& strPath, const char* cpReason)
{
    g_Log.Write('#', clString("key file ") + strPath + ": " + cpReason);
}

static clString KeyPath(const clString& strDir, const char* cpName)
{
    if (strDir.Length() > 0 && strDir[strDir.Length() - 1] == '/')
        return strDir + cpName;
    return strDir + "/" + cpName;
}

bool clOrvaneDaemon::LoadKeys()
{
    clString strDir("keys");
    if (clEnvironment::IsSet("ORVANE_KEYDIR"))
        strDir = clEnvironment::GetValue("ORVANE_KEYDIR");

    clString strHostPath = KeyPath(strDir, "host.pub.pem");
    try
    {
        Botan::secure_vector<uint8_t> Pem = ReadKeyFile(strHostPath);
        Botan::DataSource_Memory Source(Pem);
        g_pHostKey = BotanCompat_LoadPublicKey(Source);
    }
    catch (const std::exception& X)
    {
        LogKeyFailure(strHostPath, X.what());
        return false;
    }
    if (g_pHostKey->algo_name() != "ECDSA")
    {
        LogKeyFailure(strHostPath, "not an ECDSA key");
        return false;
    }

    clString strPassPath = KeyPath(strDir, "endpoint.pass");
    Botan::secure_vector<uint8_t> Password;
    try
    {
        Password = ReadKeyFile(strPassPath);
    }
    catch (const std::exception& X)
    {
        LogKeyFailure(strPassPath, X.what());
        return false;
    }
    size_t sizePassword = 0;
    while (sizePassword < Password.size() && Password[sizePassword] != '\n' && Password[sizePassword] != '\r')
        sizePassword++;

    clString strKeyPath = KeyPath(strDir, "endpoint.key.pem");
    Botan::secure_vector<uint8_t> Pem;
    try
    {
        Pem = ReadKeyFile(strKeyPath);
    }
    catch (const std::exception& X)
    {
        LogKeyFailure(strKeyPath, X.what());
        return false;
    }
    std::string strPassword(reinterpret_cast<const char*>(Password.data()), sizePassword);
    bool bLoaded = false;
    try
    {
        Botan::DataSource_Memory Source(Pem);
        g_pEndpointKey = BotanCompat_LoadPrivateKey(Source, strPassword);
        bLoaded = true;
    }
    catch (const std::exception& X)
    {
        LogKeyFailure(
            strKeyPath,
            (clString("cannot be read with the password of ") + strPassPath + ": " + X.what()).c_str());
    }
    Botan::secure_scrub_memory(strPassword.data(), strPassword.size());
    if (!bLoaded)
        return false;
    if (g_pEndpointKey->algo_name() != "ECDSA")
    {
        LogKeyFailure(strKeyPath, "not an ECDSA key");
        return false;
    }
    return true;
}
