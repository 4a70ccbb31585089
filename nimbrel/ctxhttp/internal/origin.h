// Where an address points: its scheme, host and port, for judging each redirect hop.
// Internal to ctxhttp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::ctxhttp::internal {

// Scheme, host and port of an absolute URL, for telling whether two addresses are one host.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& other) const;
};

// The origin of `url`, or nothing when it does not parse as an absolute URL.
std::optional<Origin> OriginOf(const std::string& url);

bool IsHttps(std::string_view url);

// `url` up to its path, lower-cased: one text for the addresses of one origin as they are
// mostly written, without parsing them.
std::string OriginText(std::string_view url);

}  // namespace nimbrel::ctxhttp::internal
