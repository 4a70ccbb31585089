// A Log filter that keeps secrets out of the lines a client's Log hook receives: in each
// JSON body, the value of every member named as a secret (a variable, an answer's field, at
// any depth; letter case ignored) becomes "***". Everything else passes byte for byte.
//
//   client.Log = graphql::MaskSecrets([](std::string_view line) { write(line); });
//   // {"query":"...","variables":{"password":"***","email":"ann@example.test"}}
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

// The names masked unless the caller gives its own.
inline const std::vector<std::string> kSecretNames = {"password", "secret", "token"};

// `line` with the values of the members named in `names` masked. A line that is no JSON
// passes unchanged unless it mentions one of the names: then whatever follows the point
// where it stops being JSON is withheld, since a secret there cannot be told apart.
NIMBREL_EXPORT std::string MaskSecretValues(std::string_view line,
                                            std::span<const std::string> names = kSecretNames);

// A Log hook that hands every line to `log` through MaskSecretValues.
NIMBREL_EXPORT std::function<void(std::string_view)> MaskSecrets(
    std::function<void(std::string_view)> log, std::vector<std::string> names = kSecretNames);

}  // namespace nimbrel::graphql
