// Arbitrary text as the service's public key. Whatever it holds, encryption either fails
// with one line of text or gives a ciphertext at least as long as a 1024-bit modulus in
// which the password does not appear: no key may let the password out in the clear.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/password.h"

namespace {

constexpr std::string_view kPassword = "canary-password-4f1c9e";

std::vector<unsigned char> decodeBase64(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) std::abort();  // the encoder wrote something that is not Base64
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto [text, err] = nimbrel::EncryptPasswordOrError(kPassword, pem);
  if (err) {
    if (!text.empty() || err.message().empty() || err.message().find('\n') != std::string::npos) {
      std::abort();
    }
    return 0;
  }
  const std::vector<unsigned char> cipher = decodeBase64(text);
  if (cipher.size() < 128) std::abort();
  if (std::search(cipher.begin(), cipher.end(), kPassword.begin(), kPassword.end()) !=
      cipher.end()) {
    std::abort();
  }
  return 0;
}
