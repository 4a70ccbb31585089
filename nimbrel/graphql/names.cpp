// The case rule that names a field from its declared name.
#include "nimbrel/graphql/names.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <utf8proc.h>

#include "nimbrel/base/ascii.h"

namespace nimbrel::graphql {

namespace {

// Initialisms that keep their case as one word; matched exactly against an upper-cased word.
constexpr std::array<std::string_view, 39> initialismTable{
    "ACL",   "API", "ASCII", "CPU",  "CSS", "DNS",  "EOF",  "GUID", "HTML", "HTTP",
    "HTTPS", "ID",  "IP",    "JSON", "LHS", "QPS",  "RAM",  "RHS",  "RPC",  "SLA",
    "SMTP",  "SQL", "SSH",   "TCP",  "TLS", "TTL",  "UDP",  "UI",   "UID",  "UUID",
    "URI",   "URL", "UTF8",  "VM",   "XML", "XMPP", "XSRF", "XSS",  "RSS"};

// A word longer than two entries can be neither one entry nor two.
constexpr std::size_t kLongestEntry = [] {
  std::size_t n = 0;
  for (std::string_view e : initialismTable) n = std::max(n, e.size());
  return n;
}();

// Entries are at most kLongestEntry bytes, so each packs into one integer with its length:
// a lookup compares integers, not texts.
constexpr std::uint64_t pack(std::string_view s) {
  std::uint64_t key = s.size();
  for (char c : s) key = (key << 8) | static_cast<unsigned char>(c);
  return key;
}

// Sorted, for a binary search: every word of a name and most of its pieces are looked up.
constexpr auto packedInitialisms = [] {
  std::array<std::uint64_t, initialismTable.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = pack(initialismTable[i]);
  std::sort(keys.begin(), keys.end());
  return keys;
}();

bool isInitialism(std::string_view s) {
  if (s.size() > kLongestEntry) return false;
  return std::binary_search(packedInitialisms.begin(), packedInitialisms.end(), pack(s));
}

// Which pairs of upper-case letters begin an entry. An entry, or the first piece of a
// two-entry word, shares the word's first two characters: nearly every word of a name is
// ruled out by them, before any lookup.
constexpr std::size_t kLetters = 26;
constexpr auto entryPrefixes = [] {
  std::array<bool, kLetters * kLetters> begins{};
  for (std::string_view e : initialismTable) {
    begins[static_cast<std::size_t>(e[0] - 'A') * kLetters + static_cast<std::size_t>(e[1] - 'A')] =
        true;
  }
  return begins;
}();

bool beginsEntry(std::string_view up) {
  if (up.size() < 2 || !isAsciiUpper(up[0]) || !isAsciiUpper(up[1])) return false;
  return entryPrefixes[static_cast<std::size_t>(up[0] - 'A') * kLetters +
                       static_cast<std::size_t>(up[1] - 'A')];
}

// A byte that is not part of valid UTF-8 is carried as this offset plus the byte, outside
// the range of code points: no letter, no case mapping, written back unchanged.
constexpr std::int32_t kRawByte = 0x110000;

enum class Letter : unsigned char { None, Upper, Lower };

struct Char {
  std::int32_t code;
  Letter letter;
};

// ASCII characters, which make up nearly every name, are classed and cased here without
// utf8proc: within ASCII its categories and simple mappings are those of plain A-Z and a-z
// (tests/query_test.cpp checks that for every ASCII character).
bool isAscii(std::int32_t c) { return c >= 0 && c < 0x80; }

std::int32_t toUpper(std::int32_t c) {
  if (isAscii(c)) return asciiUpper(static_cast<char>(c));
  return utf8proc_toupper(c);
}

std::int32_t toLower(std::int32_t c) {
  if (isAscii(c)) return asciiLower(static_cast<char>(c));
  return utf8proc_tolower(c);
}

Letter letterOf(std::int32_t c) {
  if (isAscii(c)) {
    if (isAsciiUpper(static_cast<char>(c))) return Letter::Upper;
    return isAsciiLower(static_cast<char>(c)) ? Letter::Lower : Letter::None;
  }
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
      return Letter::Upper;
    case UTF8PROC_CATEGORY_LL:
      return Letter::Lower;
    default:
      return Letter::None;
  }
}

// Decodes `s` into `out`, which has room for s.size() characters; returns their number.
std::size_t decode(std::string_view s, Char* out) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      out[count++] = {p[i], letterOf(p[i])};
      ++i;
      continue;
    }
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      out[count++] = {kRawByte + p[i], Letter::None};
      ++i;
    } else {
      out[count++] = {c, letterOf(c)};
      i += static_cast<std::size_t>(n);
    }
  }
  return count;
}

void encode(std::string& w, std::int32_t c) {
  if (isAscii(c)) {
    w += static_cast<char>(c);
    return;
  }
  if (c >= kRawByte) {
    w += static_cast<char>(c - kRawByte);
    return;
  }
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  w.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Whether a word ends after chars[i]: at the end, at a lower-to-upper step, or before the
// last upper-case letter of an upper-case run that a lower-case letter follows ("URLPath"),
// except where the three letters are "IDs", so that "UserIDs" keeps "IDs" whole.
bool endsWord(std::span<const Char> chars, std::size_t i) {
  const std::size_t n = chars.size();
  if (i + 1 == n) return true;
  const Letter here = chars[i].letter;
  const Letter next = chars[i + 1].letter;
  if (here == Letter::Lower && next == Letter::Upper) return true;
  if (i + 2 < n && here == Letter::Upper && next == Letter::Upper &&
      chars[i + 2].letter == Letter::Lower) {
    return !(chars[i].code == 'I' && chars[i + 1].code == 'D' && chars[i + 2].code == 's');
  }
  return false;
}

// Where the joined name goes. An ASCII name keeps its length, so its room is made at once
// and written in place; any other name is encoded character by character.
class NameSink {
 public:
  NameSink(std::string& w, std::string_view name) : w_(w), ascii_(isAsciiText(name)) {
    if (!ascii_) return;
    at_ = w.size();
    w.resize(at_ + name.size());
  }
  void put(std::int32_t c) {
    if (ascii_) {
      w_[at_++] = static_cast<char>(c);
    } else {
      encode(w_, c);
    }
  }

 private:
  std::string& w_;
  bool ascii_;
  std::size_t at_ = 0;
};

// Appends one word of the joined name (simple case mappings): the first word lower-cased,
// every later one with its first character upper-cased and the others lower-cased.
template <class Code, class Fn>
void appendWord(NameSink& w, std::span<const Code> word, bool first, Fn code) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    const std::int32_t c = code(word[i]);
    w.put((i == 0 && !first) ? toUpper(c) : toLower(c));
  }
}

// The upper-cased word in `out`, when it is ASCII text that could be one or two entries.
// Its first two characters rule out nearly every word before the rest is cased.
using UpperWord = std::array<char, 2 * kLongestEntry>;
std::string_view upperCandidate(std::span<const Char> word, UpperWord& out) {
  if (word.size() < 2 || word.size() > out.size()) return {};
  for (std::size_t i = 0; i < word.size(); ++i) {
    const std::int32_t u = toUpper(word[i].code);
    if (u < 0 || u >= 0x80) return {};
    out[i] = static_cast<char>(u);
    if (i == 1 && !beginsEntry({out.data(), 2})) return {};
  }
  return {out.data(), word.size()};
}

// The joined name of an ASCII name none of whose words begins an initialism ("EmailVerified",
// "TokenExpiredAt"), with the word ends of endsWord; false, with `w` as it was, when the name
// is not ASCII or a word begins an initialism. Only upper-case letters change: a later word
// keeps the one it starts with, and every other one is lower-cased. Runs of lower-case
// letters, most of a name, are passed over.
bool appendAsciiName(std::string& w, std::string_view name) {
  const std::size_t n = name.size();
  const auto upper = [&](std::size_t i) { return i < n && isAsciiUpper(name[i]); };
  const auto lower = [&](std::size_t i) { return i < n && isAsciiLower(name[i]); };
  // Whether a word starts at 0 < i < n: the one before ends there by endsWord.
  const auto starts = [&](std::size_t i) {
    return upper(i) &&
           (lower(i - 1) || (upper(i - 1) && lower(i + 1) &&
                             !(name[i - 1] == 'I' && name[i] == 'D' && name[i + 1] == 's')));
  };
  // Whether the word that starts at i, of two characters or more, begins an initialism.
  const auto beginsInitialism = [&](std::size_t i) {
    if (i + 1 >= n || starts(i + 1)) return false;
    const std::array<char, 2> up{asciiUpper(name[i]), asciiUpper(name[i + 1])};
    return beginsEntry({up.data(), up.size()});
  };
  if (n > 0 && beginsInitialism(0)) return false;
  const std::size_t at = w.size();
  w += name;  // the room, then cased in place
  char* out = w.data() + at;
  for (std::size_t i = 0; i < n; ++i) {
    if (!isAsciiUpper(name[i])) {
      if (static_cast<unsigned char>(name[i]) < 0x80) continue;
    } else if (i == 0 || !starts(i)) {
      out[i] = asciiLower(name[i]);
      continue;
    } else if (!beginsInitialism(i)) {
      continue;
    }
    w.resize(at);
    return false;
  }
  return true;
}

void appendLowerCamelName(std::string& w, std::string_view name) {
  if (appendAsciiName(w, name)) return;  // nearly every field name
  // Names are short: decode into the stack unless this one is not.
  std::array<Char, 64> small;
  std::vector<Char> large;
  Char* buffer = small.data();
  if (name.size() > small.size()) {
    large.resize(name.size());
    buffer = large.data();
  }
  const std::span<const Char> chars(buffer, decode(name, buffer));

  NameSink sink(w, name);
  bool first = true;
  auto emitChars = [&](std::span<const Char> word) {
    appendWord(sink, word, first, [](const Char& c) { return c.code; });
    first = false;
  };
  auto emitUpper = [&](std::string_view word) {
    appendWord(sink, std::span<const char>(word), first,
               [](char c) { return static_cast<std::int32_t>(c); });
    first = false;
  };

  UpperWord upperBuffer;
  std::size_t start = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!endsWord(chars, i)) continue;
    const std::span<const Char> word = chars.subspan(start, i + 1 - start);
    start = i + 1;

    const std::string_view up = upperCandidate(word, upperBuffer);
    if (!beginsEntry(up)) {
      emitChars(word);
      continue;
    }
    if (isInitialism(up)) {
      emitUpper(up);
      continue;
    }
    // Two initialisms run together ("Jsonrpc" -> JSON, RPC): cuts are tried from the left,
    // each piece at least two characters long, and the first that works wins.
    bool cut = false;
    const std::size_t n = up.size();
    for (std::size_t k = std::max<std::size_t>(2, n > kLongestEntry ? n - kLongestEntry : 0);
         k + 2 <= n && k <= kLongestEntry; ++k) {
      if (isInitialism(up.substr(0, k)) && isInitialism(up.substr(k))) {
        emitUpper(up.substr(0, k));
        emitUpper(up.substr(k));
        cut = true;
        break;
      }
    }
    if (!cut) emitChars(word);
  }
}

}  // namespace

std::string lowerCamelName(std::string_view name) {
  std::string w;
  w.reserve(name.size());
  appendLowerCamelName(w, name);
  return w;
}

}  // namespace nimbrel::graphql
