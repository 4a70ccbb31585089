// Password encryption for the login: the password leaves the process only as the Base64
// text of its RSAES-PKCS1-v1_5 ciphertext under the service's RSA public key.
//
//   auto [text, err] = nimbrel::EncryptPasswordOrError("hunter2", nimbrel::ServicePublicKey());
//   if (err) std::cerr << err.message() << '\n';
//
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel {

// The public key of the development key pair (sandbox/keys), the default service key:
// a line feed, then one PEM block of a 1024-bit RSA SubjectPublicKeyInfo, no final line feed.
inline constexpr std::string_view kDevelopmentPublicKey =
    "\n"
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC6fyjLRylJ57bu9N+VoKyHPQh1\n"
    "WQxU3SYB9W5Nbm8I+sqD4EP/9hH75xjG1w87BUNnsYzcPTK1Da8tLSOQ0JvFEo3s\n"
    "GbYSrB/VhPd8RzNogwXFiy3JTc371ecHtuqHZKk4h5tIE1H0AtN0hwOaqxoV1A0R\n"
    "UoKHfSaSR4i2qUvC1wIDAQAB\n"
    "-----END PUBLIC KEY-----";

// Encrypts the password's bytes under the RSA key in the first PEM block of publicKeyPem
// (any label; text around the block is ignored), with fresh random padding on every call.
// Returns standard padded Base64 of the k-byte ciphertext (172 characters for 1024 bits).
// Fails with "failed to parse PEM block containing the public key" when there is no block,
// "failed to parse DER encoded public key: <cause>" when its bytes are no SubjectPublicKeyInfo,
// "public key is not an RSA key: found <kind>" for another kind of key, and
// "failed to encrypt the password with PKCS1v15<cause>" for a weak key (an exponent below 3
// or even, a modulus shorter than 1024 bits), a password longer than k - 11 bytes, or any
// other failure to encrypt. The errors are of kind InvalidArgument, but for a failure of
// the platform itself, such as its random source (Unknown).
NIMBREL_EXPORT Result<std::string> EncryptPasswordOrError(std::string_view password,
                                                          std::string_view publicKeyPem);

// The process-wide service public key text that logins encrypt under; kDevelopmentPublicKey
// until set. Thread-safety: both may be called from any thread at any time; a login reads
// the key once, when it encrypts, so a change applies to the logins that start after it.
NIMBREL_EXPORT std::string ServicePublicKey();
NIMBREL_EXPORT void SetServicePublicKey(std::string publicKeyPem);

// The whole text of a public key file. Fails, without blocking, with "cannot read public
// key file <path>: <reason>" when the file cannot be opened or read, is not a regular file
// or is larger than 1 MiB.
NIMBREL_EXPORT Result<std::string> ReadPublicKeyFile(const std::string& path);

// EncryptPasswordOrError under ServicePublicKey(). Any failure is a fatal stop: the message and a
// line feed go to standard error and the process exits with status 1.
NIMBREL_EXPORT std::string encryptPassword(std::string_view password);

}  // namespace nimbrel
