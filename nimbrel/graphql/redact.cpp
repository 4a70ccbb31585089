#include "nimbrel/graphql/redact.h"

#include <algorithm>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/json/reader.h"

namespace nimbrel::graphql {

namespace {

constexpr std::string_view kMask = R"("***")";
constexpr std::string_view kWithheld = "[withheld]";

bool named(std::string_view key, std::span<const std::string> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return asciiEqualFold(key, name); });
}

bool mentions(std::string_view text, std::span<const std::string> names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    if (name.empty() || text.size() < name.size()) return false;
    for (std::size_t i = 0; i + name.size() <= text.size(); ++i) {
      if (asciiEqualFold(text.substr(i, name.size()), name)) return true;
    }
    return false;
  });
}

}  // namespace

std::string MaskSecretValues(std::string_view line, std::span<const std::string> names) {
  std::string out;
  json::TokenReader reader(line);
  std::size_t copied = 0;  // bytes of `line` accounted for in `out`
  std::size_t read = 0;    // bytes of `line` read as whole tokens
  // For each open container: 'k' an object whose next string is a key, 'v' one whose next
  // token is a value, 'a' an array.
  std::string open;
  json::Token tok;
  bool broken = false;  // by a value that did not read whole
  while (reader.next(tok) && tok.kind != json::TokenKind::End) {
    read = tok.end;
    const bool isKey = !open.empty() && open.back() == 'k';
    if (!open.empty() && open.back() == 'v') open.back() = 'k';
    if (tok.kind == json::TokenKind::Delim) {
      if (tok.delim == '{') open += 'k';
      if (tok.delim == '[') open += 'a';
      if (tok.delim == '}' || tok.delim == ']') open.pop_back();
      continue;
    }
    if (!isKey) continue;
    open.back() = 'v';
    if (!named(tok.text, names)) continue;
    // The value follows the key: all of it is masked, a container included.
    auto [value, err] = reader.skipValue();
    if (err) {
      read = tok.begin;  // the key names a secret that did not read whole
      broken = true;
      break;
    }
    const auto begin = static_cast<std::size_t>(value.data() - line.data());
    out.append(line.substr(copied, begin - copied));
    out += kMask;
    copied = read = begin + value.size();
    open.back() = 'k';
  }
  if (broken || reader.error()) {
    if (copied == 0 && !mentions(line, names)) return std::string(line);
    // Past the point where the line stops being JSON, a secret cannot be told apart.
    if (broken || mentions(line.substr(read), names)) {
      out.append(line.substr(copied, read - copied));
      out += kWithheld;
      return out;
    }
  }
  out.append(line.substr(copied));
  return out;
}

std::function<void(std::string_view)> MaskSecrets(std::function<void(std::string_view)> log,
                                                  std::vector<std::string> names) {
  return [log = std::move(log), names = std::move(names)](std::string_view line) {
    if (log) log(MaskSecretValues(line, names));
  };
}

}  // namespace nimbrel::graphql
