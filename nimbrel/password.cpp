#include "nimbrel/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/stdlog.h"

namespace nimbrel {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

void opensslFree(void* p) { OPENSSL_free(p); }

using BioPtr = std::unique_ptr<BIO, Deleter<&BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<&EVP_PKEY_CTX_free>>;
template <class T>
using OpensslPtr = std::unique_ptr<T, Deleter<&opensslFree>>;

// The text of an OpenSSL error code, or `fallback` for none.
std::string opensslText(unsigned long code, std::string_view fallback) {
  if (code == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The earliest error on this thread's OpenSSL queue (the root cause; later entries only
// say which caller it passed through), leaving the queue empty.
unsigned long takeOpensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code;
}

Error pemError() {
  ERR_clear_error();
  return {ErrorKind::InvalidArgument, "failed to parse PEM block containing the public key"};
}

Error derError(std::string_view cause) {
  return {ErrorKind::InvalidArgument,
          "failed to parse DER encoded public key: " + std::string(cause)};
}

// The cause runs straight on after "PKCS1v15": that is the message's established form.
Error encryptError(ErrorKind kind, std::string_view cause) {
  return {kind, "failed to encrypt the password with PKCS1v15" + std::string(cause)};
}

// A failure of the platform's encryption. What the RSA code refuses is the caller's key or
// password; anything else (the random source, memory) is the platform's.
Error encryptError() {
  const unsigned long code = takeOpensslError();
  const ErrorKind kind =
      ERR_GET_LIB(code) == ERR_LIB_RSA ? ErrorKind::InvalidArgument : ErrorKind::Unknown;
  return encryptError(kind, opensslText(code, "RSA encryption failed"));
}

// The DER bytes of the first PEM block in text, whatever its label.
Result<std::vector<unsigned char>> firstPemBlock(std::string_view text) {
  if (text.size() > INT_MAX) return {{}, pemError()};
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return {{}, pemError()};
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  const int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length);
  OpensslPtr<char> name(rawName);
  OpensslPtr<char> header(rawHeader);
  OpensslPtr<unsigned char> data(rawData);
  if (ok != 1) return {{}, pemError()};
  return {std::vector<unsigned char>(data.get(), data.get() + length), Error()};
}

Result<PkeyPtr> parsePublicKey(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return {nullptr, derError(opensslText(takeOpensslError(), "not a SubjectPublicKeyInfo"))};
  }
  if (p != der.data() + der.size()) {
    return {nullptr, derError("trailing data after the SubjectPublicKeyInfo")};
  }
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    const char* kind = EVP_PKEY_get0_type_name(key.get());
    return {nullptr,
            {ErrorKind::InvalidArgument,
             std::string("public key is not an RSA key: found ") + (kind ? kind : "unknown")}};
  }
  return {std::move(key), Error()};
}

// Refuses a key under which the ciphertext would not hide the password: an exponent of 1
// sends the padded password as it is, an even one has no inverse to decrypt with, and a
// short modulus can be factored.
Error checkKeyStrength(const EVP_PKEY* key) {
  constexpr int kMinModulusBits = 1024;
  const int bits = EVP_PKEY_get_bits(key);
  if (bits < kMinModulusBits) {
    return encryptError(ErrorKind::InvalidArgument, "modulus of " + std::to_string(bits) +
                                                        " bits is shorter than " +
                                                        std::to_string(kMinModulusBits) + " bits");
  }
  BIGNUM* rawExponent = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &rawExponent) != 1) {
    return encryptError();
  }
  const std::unique_ptr<BIGNUM, Deleter<&BN_free>> exponent(rawExponent);
  // Below 3: negative, or at most two bits that make 0, 1 or 2.
  if (BN_is_negative(exponent.get()) || BN_num_bits(exponent.get()) < 2 ||
      BN_is_word(exponent.get(), 2)) {
    return encryptError(ErrorKind::InvalidArgument, "public exponent is below 3");
  }
  if (!BN_is_odd(exponent.get())) {
    return encryptError(ErrorKind::InvalidArgument, "public exponent is even");
  }
  return {};
}

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // + 1 for the terminator it writes
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A key file is a few kilobytes; anything larger is not one.
constexpr long kMaxPublicKeyFile = 1L << 20;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

struct ServiceKey {
  std::mutex mutex;
  std::string pem{kDevelopmentPublicKey};
};

ServiceKey& serviceKey() {
  static ServiceKey key;
  return key;
}

}  // namespace

Result<std::string> EncryptPasswordOrError(std::string_view password,
                                           std::string_view publicKeyPem) {
  ERR_clear_error();  // stale entries would otherwise pose as the cause of a failure here

  auto [der, pemErr] = firstPemBlock(publicKeyPem);
  if (pemErr) return {{}, pemErr};
  auto [key, keyErr] = parsePublicKey(der);
  if (keyErr) return {{}, keyErr};
  if (Error weak = checkKeyStrength(key.get())) return {{}, weak};

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return {{}, encryptError()};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(password.data());
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, password.size()) <= 0) {
    return {{}, encryptError()};
  }
  std::vector<unsigned char> cipher(size);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &size, in, password.size()) <= 0) {
    return {{}, encryptError()};
  }
  cipher.resize(size);
  return {base64(cipher), Error()};
}

std::string ServicePublicKey() {
  ServiceKey& key = serviceKey();
  const std::lock_guard lock(key.mutex);
  return key.pem;
}

void SetServicePublicKey(std::string publicKeyPem) {
  ServiceKey& key = serviceKey();
  const std::lock_guard lock(key.mutex);
  key.pem = std::move(publicKeyPem);
}

Result<std::string> ReadPublicKeyFile(const std::string& path) {
  auto failure = [&path](const std::string& reason) {
    return Result<std::string>{
        {},
        Error(ErrorKind::InvalidArgument, "cannot read public key file " + path + ": " + reason)};
  };
  // Without blocking: a FIFO with no writer must not hold the open.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(std::strerror(errno));
  const FileCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) return failure(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) return failure("not a regular file");
  if (info.st_size > kMaxPublicKeyFile) return failure("larger than 1 MiB");

  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPublicKeyFile) return failure("larger than 1 MiB");  // it grew
  }
  return {std::move(text), Error()};
}

std::string encryptPassword(std::string_view password) {
  auto [text, err] = EncryptPasswordOrError(password, ServicePublicKey());
  if (err) fatal(err.message());
  return text;
}

}  // namespace nimbrel
