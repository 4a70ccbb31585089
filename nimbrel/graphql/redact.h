// A Log filter that keeps secrets out of the lines a client's Log hook receives: in each
// JSON body, the value of every member named as a secret (a variable, an answer's field, at
// any depth, in lists) becomes "***", and a value once masked is masked wherever it
// stands later (a server's error that quotes the variables it refused). Everything else
// passes byte for byte.
//
//   client.Log = graphql::MaskSecrets([](std::string_view line) { write(line); });
//   // {"query":"...","variables":{"password":"***","email":"ann@example.test"}}
//
// Header fields never reach the Log, but an answer may quote one; a mask that is also one
// of the client's links learns the values of the fields the links before it set:
//
//   auto mask = std::make_shared<graphql::SecretMask>();
//   client.Log = graphql::MaskSecrets(write, mask);
//   client.Links.push_back(mask);  // last, after the links that set header fields
//
// A name is matched by its words, letter case ignored: a member's name is split at case
// changes, digits and every byte that is no letter or digit, and is a secret's when the
// words of a name stand in it one after the other ("accessToken", "client_secret",
// "X-Api-Key", "getAccessTokenByAppSecret"), unless its last word, after them, tells about
// the secret: at, in, on, id, type, expires, expiry, expiration, count, length
// ("tokenExpiredAt" and "tokenType" are shown). "mytoken" is one word, and no secret's.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel::graphql {

// The names masked unless the caller gives its own. To add one:
//   std::vector<std::string> names = graphql::kSecretNames;
//   names.push_back("pin");
inline const std::vector<std::string> kSecretNames = {"token",      "secret",     "password",
                                                      "apiKey",     "apikey",     "authorization",
                                                      "credential", "credentials"};

// `line` with the values of the members named in `names` masked, and each value so masked
// also wherever else it stands in the line. A line that is no JSON passes unchanged
// unless it mentions one of the names: then whatever follows the point where it stops
// being JSON is withheld, since a secret there cannot be told apart.
NIMBREL_EXPORT std::string MaskSecretValues(std::string_view line,
                                            std::span<const std::string> names = kSecretNames);

// A filter that remembers: each line as MaskSecretValues masks it, and then every value it
// masked before (the latest 32 forms, each at least 4 bytes long) masked
// wherever it stands. As a link, it learns the values of the header fields named as
// secrets (and of a field's last word: "Bearer abc" teaches abc too) that the links before
// it set on each attempt. Fields that an HTTP client's editor or a transport adds it never
// sees. Safe to use from several threads at once.
class NIMBREL_EXPORT SecretMask final : public Link {
 public:
  explicit SecretMask(std::span<const std::string> names = kSecretNames);
  ~SecretMask() override;
  SecretMask(const SecretMask&) = delete;
  SecretMask& operator=(const SecretMask&) = delete;

  std::string Mask(std::string_view line);
  // The same, without a copy when nothing is masked: false, with `out` untouched, then.
  bool Mask(std::string_view line, std::string& out);

  void Before(Attempt& attempt) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A Log hook that hands every line to `log` through `mask`.
NIMBREL_EXPORT std::function<void(std::string_view)> MaskSecrets(
    std::function<void(std::string_view)> log, std::shared_ptr<SecretMask> mask);
// The same through a mask of its own over `names`.
NIMBREL_EXPORT std::function<void(std::string_view)> MaskSecrets(
    std::function<void(std::string_view)> log, std::vector<std::string> names = kSecretNames);

}  // namespace nimbrel::graphql
