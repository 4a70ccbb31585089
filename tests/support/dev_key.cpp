/*
 * Reads back passwords encrypted for the development key and builds PEM public keys from
 * hexadecimal numbers. Decryption decodes the Base64 text and then applies the private key, which
 * is read from the source tree at first use and shared by later calls. OpenSSL objects sit in
 * unique_ptrs, so every early return frees them, and failures come back as empty values or marker
 * texts, not exceptions.
 */
#include "tests/support/dev_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>

namespace nimbrel::testing {
namespace {

// One deleter for all the OpenSSL types held here; the pointer's type selects the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Loaded once; null when the key file is missing or unreadable.
const std::unique_ptr<EVP_PKEY, Free>& developmentPrivateKey() {
  // The static keeps the result of the first attempt, a null one too, so a key file added later is
  // not noticed by the same process.
  static const std::unique_ptr<EVP_PKEY, Free> key = [] {
    const std::string pem =
        readWholeFile(NIMBREL_SOURCE_DIR "/sandbox/keys/development-private-key.pem");
    // The BIO reads `pem` in place without copying it, so the string must outlive the BIO.
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return std::unique_ptr<EVP_PKEY, Free>(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }();
  return key;
}

}  // namespace

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<unsigned char> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return {};
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t padding = 0;
  // Each group of four characters decodes to three bytes, padding included: "TQ==" gives n = 3
  // with two pad characters, which leaves one real byte.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(n) - padding);  // EVP_DecodeBlock keeps pad bytes
  return out;
}

std::string decryptPassword(std::string_view base64) {
  const auto& key = developmentPrivateKey();
  if (!key) return "<no private key>";
  const std::vector<unsigned char> cipher = decodeBase64(base64);
  if (cipher.empty()) return "<not Base64>";
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The first decrypt call has no output buffer and only sets `size` to an upper bound. The second
  // writes the text and lowers `size` to its true length, to which the string is then cut.
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, cipher.data(), cipher.size()) <= 0) {
    return "<decrypt failed>";
  }
  std::string plain(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &size,
                       cipher.data(), cipher.size()) <= 0) {
    return "<decrypt failed>";
  }
  plain.resize(size);
  return plain;
}

std::string rsaPublicKeyPem(const std::string& modulusHex, const std::string& exponentHex) {
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  // BN_hex2bn allocates the number when the pointer is null, and the unique_ptrs below take
  // ownership. An empty text leaves the pointer null, which the check below turns into an empty
  // result.
  BN_hex2bn(&rawN, modulusHex.c_str());
  BN_hex2bn(&rawE, exponentHex.c_str());
  const std::unique_ptr<BIGNUM, Free> n(rawN);
  const std::unique_ptr<BIGNUM, Free> e(rawE);
  const std::unique_ptr<OSSL_PARAM_BLD, Free> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return "";
  }
  // The builder refers to n and e without copying them, so both must still be alive here.
  const std::unique_ptr<OSSL_PARAM, Free> params(OSSL_PARAM_BLD_to_param(build.get()));
  const std::unique_ptr<EVP_PKEY_CTX, Free> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* rawKey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return "";
  }
  const std::unique_ptr<EVP_PKEY, Free> key(rawKey);
  const std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return "";
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the returned string copies the bytes before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace nimbrel::testing
