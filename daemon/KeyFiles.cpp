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

#include <cstdio>
#include <exception>

// The whole file; the buffer is wiped when it is released.
static Botan::secure_vector<uint8_t> ReadKeyFile(const clString& strPath)
{
    clFileIO File;
    File.Open(strPath.c_str(), clFileIO::ACCESS_READ);
    // The size is taken once, before reading, so bytes appended to the file afterwards are not
    // picked up.
    Botan::secure_vector<uint8_t> Data(static_cast<size_t>(File.Size()));
    size_t sizeDone = 0;
    // A read may return less than was asked for: 300 bytes can arrive as 200 and then 100. A read
    // of 0 bytes means the file ended early, and the resize below then cuts the unused tail.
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

// Whoever can write a key file decides who is a host or what the endpoint proves, and whoever can
// read the private key or its password can pose as the endpoint: such files are refused, as ssh does.
constexpr uint32_t uOthersWrite = 0022;
constexpr uint32_t uOthersAny = 0077;

// Empty when the mode is safe, else the reason naming it.
static clString UnsafeMode(uint32_t uMode, uint32_t uForbidden)
{
    if ((uMode & uForbidden) == 0)
        return clString();
    char szMode[16];
    std::snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(uMode));
    return clString("mode ") + szMode +
           ((uMode & uOthersWrite) ? " lets others write it" : " lets others read it");
}

// The file's bytes, or false after the failure line.
static bool ReadOrLog(const clString& strPath, Botan::secure_vector<uint8_t>& Data, uint32_t uForbidden)
{
    try
    {
        Data = ReadKeyFile(strPath);
        const clString strUnsafe = UnsafeMode(clFileIO::GetMode(strPath.c_str()), uForbidden);
        if (strUnsafe.Length() == 0)
            return true;
        LogKeyFailure(strPath, strUnsafe.c_str());
    }
    catch (const std::exception& X)
    {
        LogKeyFailure(strPath, X.what());
    }
    return false;
}

static bool SafeKeyDir(const clString& strDir)
{
    clString strReason;
    try
    {
        strReason = UnsafeMode(clFileIO::GetMode(strDir.c_str()), uOthersWrite);
    }
    catch (const std::exception& X)
    {
        strReason = X.what();
    }
    if (strReason.Length() == 0)
        return true;
    g_Log.Write('#', clString("key directory ") + strDir + ": " + strReason);
    return false;
}

// Both keys are ECDSA on secp256r1; anything else would only fail later, at every authenticate.
static bool IsECDSA(const Botan::Public_Key& Key, const clString& strPath)
{
    if (Key.algo_name() == "ECDSA")
        return true;
    LogKeyFailure(strPath, "not an ECDSA key");
    return false;
}

// Both "keys" and "keys/" give "keys/host.pub.pem".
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
    const clString strHostPath = KeyPath(strDir, "host.pub.pem");
    const clString strPassPath = KeyPath(strDir, "endpoint.pass");
    const clString strKeyPath = KeyPath(strDir, "endpoint.key.pem");

    if (!SafeKeyDir(strDir))
        return false;
    Botan::secure_vector<uint8_t> HostPem;
    if (!ReadOrLog(strHostPath, HostPem, uOthersWrite))
        return false;
    try
    {
        Botan::DataSource_Memory Source(HostPem);
        g_pHostKey = BotanCompat_LoadPublicKey(Source);
    }
    catch (const std::exception& X)
    {
        LogKeyFailure(strHostPath, X.what());
        return false;
    }
    if (!IsECDSA(*g_pHostKey, strHostPath))
        return false;

    Botan::secure_vector<uint8_t> Password;
    Botan::secure_vector<uint8_t> KeyPem;
    if (!ReadOrLog(strPassPath, Password, uOthersAny) || !ReadOrLog(strKeyPath, KeyPem, uOthersAny))
        return false;
    size_t sizePassword = 0;
    while (sizePassword < Password.size() && Password[sizePassword] != '\n' && Password[sizePassword] != '\r')
        sizePassword++;
    std::string strPassword(reinterpret_cast<const char*>(Password.data()), sizePassword);
    bool bLoaded = false;
    try
    {
        Botan::DataSource_Memory Source(KeyPem);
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
    return bLoaded && IsECDSA(*g_pEndpointKey, strKeyPath);
}
