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

#if BOTAN_VERSION_MAJOR < 3
#include <botan/alg_id.h>
#include <botan/ber_dec.h>
#include <botan/pbes2.h>
#include <botan/pem.h>
#endif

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
    // 2.x's loader takes the password from a callback whose std::string result it frees unwiped;
    // opening the PBES2 envelope here leaves the caller's copy the only one.
    std::string strLabel;
    const Botan::secure_vector<uint8_t> Pem = Botan::PEM_Code::decode(Source, strLabel);
    if (strLabel == "PRIVATE KEY")
    {
        Botan::DataSource_Memory Plain(Pem);
        return Botan::PKCS8::load_key(Plain);
    }
    if (strLabel != "ENCRYPTED PRIVATE KEY")
        throw Botan::Decoding_Error("PEM label " + strLabel + " is not a private key");
    Botan::AlgorithmIdentifier Scheme;
    Botan::secure_vector<uint8_t> Sealed;
    Botan::BER_Decoder(Pem)
        .start_cons(Botan::SEQUENCE)
        .decode(Scheme)
        .decode(Sealed, Botan::OCTET_STRING)
        .verify_end()
        .end_cons();
    if (Scheme.get_oid() != Botan::OID::from_string("PBE-PKCS5v20"))
        throw Botan::Decoding_Error("private key encryption " + Scheme.get_oid().to_formatted_string() +
                                    " is not PBES2");
    Botan::DataSource_Memory Plain(Botan::pbes2_decrypt(Sealed, Password, Scheme.get_parameters()));
    return Botan::PKCS8::load_key(Plain);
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
