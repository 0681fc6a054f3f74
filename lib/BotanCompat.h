#pragma once
// The few places where Botan 2.x and Botan 3.x differ in what this system calls. Everything else
// is written against the API both share; this header is the only one that looks at the version.

#include <botan/build.h>
#include <botan/cipher_mode.h>
#include <botan/data_src.h>
#include <botan/pk_keys.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

#include <functional>
#include <memory>
#include <string>

#if BOTAN_VERSION_MAJOR >= 3

// ECDSA over SHA-256.
inline constexpr const char* BotanCompat_SignaturePadding = "SHA-256";
// Raw fixed-length r||s (64 bytes on secp256r1), not DER.
inline constexpr Botan::Signature_Format BotanCompat_SignatureFormat = Botan::Signature_Format::Standard;
inline constexpr Botan::Cipher_Dir BotanCompat_Encryption = Botan::Cipher_Dir::Encryption;
inline constexpr Botan::Cipher_Dir BotanCompat_Decryption = Botan::Cipher_Dir::Decryption;

#else

// 2.x refuses a bare hash name for ECDSA.
inline constexpr const char* BotanCompat_SignaturePadding = "EMSA1(SHA-256)";
inline constexpr Botan::Signature_Format BotanCompat_SignatureFormat = Botan::IEEE_1363;
inline constexpr Botan::Cipher_Dir BotanCompat_Encryption = Botan::ENCRYPTION;
inline constexpr Botan::Cipher_Dir BotanCompat_Decryption = Botan::DECRYPTION;

#endif

// Loads an encrypted PKCS #8 private key; the password reaches the loader through its password
// callback (2.x) or directly (3.x). Botan's exceptions pass through to the caller.
inline std::unique_ptr<Botan::Private_Key> BotanCompat_LoadPrivateKey(Botan::DataSource& Source,
                                                                      const std::string& Password)
{
#if BOTAN_VERSION_MAJOR >= 3
    return Botan::PKCS8::load_key(Source, Password);
#else
    std::function<std::string()> GetPassword = [&Password]() { return Password; };
    return Botan::PKCS8::load_key(Source, GetPassword);
#endif
}

// Loads an X.509 SubjectPublicKeyInfo (PEM or DER) public key.
inline std::unique_ptr<Botan::Public_Key> BotanCompat_LoadPublicKey(Botan::DataSource& Source)
{
#if BOTAN_VERSION_MAJOR >= 3
    return Botan::X509::load_key(Source);
#else
    return std::unique_ptr<Botan::Public_Key>(Botan::X509::load_key(Source));
#endif
}
