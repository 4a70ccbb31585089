// The development key pair's private half, for tests that read back what the client
// encrypted with the public half.
//
//   EXPECT_EQ(nimbrel::testing::decryptPassword(sentPassword), "correct horse");
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

// The whole content of the file at `path`; empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// The bytes that a Base64 text (with padding) stands for; empty when it is not Base64.
std::vector<unsigned char> decodeBase64(std::string_view text);

// Decrypts a Base64 RSA ciphertext (PKCS #1 v1.5 padding) with the development private
// key. A failure comes back as a marker text, so that an assertion shows it beside the
// expected password.
std::string decryptPassword(std::string_view base64);

// The PEM SubjectPublicKeyInfo of an RSA public key with any modulus and exponent, given in
// hexadecimal (weak keys included); empty when OpenSSL refuses to build it.
std::string rsaPublicKeyPem(const std::string& modulusHex, const std::string& exponentHex);

}  // namespace nimbrel::testing
