#include "nimbrel/graphql/internal/secrets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nimbrel/base/ascii.h"
#include "nimbrel/graphql/encode.h"
#include "nimbrel/json/reader.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql::internal {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kMask = R"("***")";
constexpr std::string_view kMaskInText = "***";
constexpr std::string_view kWithheld = "[withheld]";

// Last words that tell something about a secret, not the secret: when a time, a kind or
// an identifier is what a member holds, a log needs to show it.
constexpr std::string_view kAboutWords[] = {"at",      "in",     "on",         "id",    "type",
                                            "expires", "expiry", "expiration", "count", "length"};

// What a byte is to the scan of a line outside strings.
enum ByteClass : unsigned char { kOther, kStructural, kNumber, kLetter, kQuote };

constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (char c : std::string_view(" \t\r\n{}[],:"))
    classes[static_cast<unsigned char>(c)] = kStructural;
  for (char c : std::string_view("0123456789-")) classes[static_cast<unsigned char>(c)] = kNumber;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 'a' + 'A'] = kLetter;
  classes['"'] = kQuote;
  return classes;
}();

ByteClass classOf(char c) {
  return static_cast<ByteClass>(kClasses[static_cast<unsigned char>(c)]);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return isAsciiLower(c) || isAsciiUpper(c); }
// What a byte is to the split of a name into words.
enum WordClass : unsigned char { kNoWord, kLower, kUpper, kDigit };

constexpr std::array<unsigned char, 256> kWordClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) {
    classes[c] = kLower;
    classes[c - 'a' + 'A'] = kUpper;
  }
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  return classes;
}();

WordClass wordClassOf(char c) {
  return static_cast<WordClass>(kWordClasses[static_cast<unsigned char>(c)]);
}

bool isWordByte(char c) { return wordClassOf(c) != kNoWord; }

// Whether the word byte at `p`, after another, begins a word of its own.
bool startsWord(std::string_view key, std::size_t p) {
  const WordClass prev = wordClassOf(key[p - 1]);
  const WordClass cur = wordClassOf(key[p]);
  // The end of an initialism: "APIKey" is API, Key.
  if (prev == cur) return cur == kUpper && p + 1 < key.size() && wordClassOf(key[p + 1]) == kLower;
  return prev == kDigit || cur == kDigit || (prev == kLower && cur == kUpper);
}

// The next word of `key` from `p`: [begin, end), begin == key.size() when none is left.
// startsWord, unrolled: it runs for every byte of the keys that may hold a name.
std::pair<std::size_t, std::size_t> nextWord(std::string_view key, std::size_t p) {
  const std::size_t n = key.size();
  while (p < n && !isWordByte(key[p])) ++p;
  if (p == n) return {n, n};
  const std::size_t begin = p;
  for (WordClass prev = wordClassOf(key[p++]); p < n; ++p) {
    const WordClass cur = wordClassOf(key[p]);
    if (cur == kNoWord) break;
    if (cur != prev) {
      if (prev == kDigit || cur == kDigit || prev == kLower) break;  // upper, lower goes on
    } else if (cur == kUpper && p + 1 < n && wordClassOf(key[p + 1]) == kLower) {
      break;
    }
    prev = cur;
  }
  return {begin, p};
}

bool isAboutWord(std::string_view word) {
  return std::any_of(std::begin(kAboutWords), std::end(kAboutWords),
                     [&](std::string_view about) { return asciiEqualFold(word, about); });
}

// The quotes of a text, found 64 bytes at a time as it is read: a line's scan asks for the
// next one at every string, and most strings are a few bytes long.
class Quotes {
 public:
  explicit Quotes(std::string_view text) : text_(text) {}

  [[nodiscard]] std::string_view text() const { return text_; }

  // Index of the quote that closes the string whose opening quote is at `open`, or npos.
  // Inlined: it runs for every string, and most hold no escape.
  [[gnu::always_inline]] std::size_t closing(std::size_t open) {
    const std::size_t at = next(open + 1);
    if (at != npos && text_[at - 1] != '\\') return at;
    return closingAfterEscape(open, at);
  }

 private:
  static constexpr std::size_t kWindow = 64;

  // closing() where the first quote after `open`, at `at`, may be escaped.
  [[gnu::noinline]] std::size_t closingAfterEscape(std::size_t open, std::size_t at) {
    for (; at != npos; at = next(at + 1)) {
      std::size_t escapes = 0;
      while (at - escapes > open + 1 && text_[at - escapes - 1] == '\\') ++escapes;
      if (escapes % 2 == 0) return at;
    }
    return npos;
  }

  // The first quote at `p` or later, or npos.
  [[gnu::always_inline]] std::size_t next(std::size_t p) {
    if (p - p % kWindow == window_) {
      if (const std::uint64_t rest = bits_ >> (p % kWindow); rest != 0) {
        return p + static_cast<std::size_t>(std::countr_zero(rest));
      }
    }
    return nextInLaterWindows(p);
  }

  [[gnu::noinline]] std::size_t nextInLaterWindows(std::size_t p) {
    for (std::size_t w = p - p % kWindow; w < text_.size(); w += kWindow, p = w) {
      if (w != window_) fill(w);
      if (const std::uint64_t rest = bits_ >> (p - w); rest != 0) {
        return p + static_cast<std::size_t>(std::countr_zero(rest));
      }
    }
    return npos;
  }

  // bits_ for the window at `w`: bit i set when byte w + i is a quote.
  void fill(std::size_t w) {
    window_ = w;
    const char* bytes = text_.data() + w;
    const std::size_t size = text_.size() - w;
    std::array<char, kWindow> tail;  // a short text's only window, padded
    if (size < kWindow && text_.size() < kWindow) {
      tail.fill(0);
      std::memcpy(tail.data(), bytes, size);
      bytes = tail.data();
    } else if (size < kWindow) {
      // The last window of a longer text: its last 64 bytes, less those of the window before.
      fill(text_.size() - kWindow);
      window_ = w;
      bits_ >>= kWindow - size;
      return;
    }
#if defined(__SSE2__)
    const auto quotesIn16 = [&](std::size_t i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const int quotes = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      return std::uint64_t{static_cast<std::uint16_t>(quotes)} << i;
    };
    bits_ = quotesIn16(0) | quotesIn16(16) | quotesIn16(32) | quotesIn16(48);
#else
    bits_ = 0;
    for (std::size_t i = 0; i < kWindow; ++i) bits_ |= std::uint64_t{bytes[i] == '"'} << i;
#endif
  }

  std::string_view text_;
  std::size_t window_ = npos;  // where the window that bits_ describes begins
  std::uint64_t bits_ = 0;
};

std::size_t skipBlanks(std::string_view s, std::size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  return p;
}

constexpr std::array<bool, 256> kNumberBytes = [] {
  std::array<bool, 256> bytes{};
  for (char c : std::string_view("0123456789-+.eE")) bytes[static_cast<unsigned char>(c)] = true;
  return bytes;
}();

bool isNumberByte(char c) { return kNumberBytes[static_cast<unsigned char>(c)]; }

// Just past the value that starts at `v`, or npos when it is cut off or is no value.
std::size_t valueEnd(Quotes& quotes, std::size_t v) {
  const std::string_view s = quotes.text();
  const std::size_t n = s.size();
  if (v >= n) return npos;
  if (s[v] == '"') {
    const std::size_t e = quotes.closing(v);
    return e == npos ? npos : e + 1;
  }
  if (s[v] == '{' || s[v] == '[') {
    std::size_t depth = 0;
    for (std::size_t p = v; p < n; ++p) {
      const char c = s[p];
      if (c == '"') {
        p = quotes.closing(p);
        if (p == npos) return npos;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return p + 1;
      }
    }
    return npos;
  }
  std::size_t p = v;
  while (p < n && (isNumberByte(s[p]) || isLetter(s[p]))) ++p;
  // A number or literal that reaches the end of the line may have been cut there.
  return p == v || p == n ? npos : p;
}

// How often a byte stands in the lines of an exchange, roughly: 3 for lower-case letters
// and JSON's own bytes, 2 for digits, 1 for capitals, 0 for the rest.
int commonness(char c) {
  if (isAsciiLower(c) || std::string_view(" \"':,-./").find(c) != npos) return 3;
  if (isDigit(c)) return 2;
  return isAsciiUpper(c) ? 1 : 0;
}

bool isLiteral(std::string_view word) {
  return word == "true" || word == "false" || word == "null";
}

// Whether `text` holds `word` at `p`, letter case ignored.
bool wordAt(std::string_view text, std::size_t p, std::string_view word) {
  return p + word.size() <= text.size() && asciiEqualFold(text.substr(p, word.size()), word);
}

}  // namespace

SecretNames::SecretNames(std::span<const std::string> names) {
  for (const std::string& name : names) {
    std::vector<std::string> words;
    for (auto [b, e] = nextWord(name, 0); b < name.size(); std::tie(b, e) = nextWord(name, e)) {
      std::string word = name.substr(b, e - b);
      for (char& c : word) c = asciiLower(c);
      words.push_back(std::move(word));
    }
    if (words.empty()) continue;
    const std::string& first = words.front();
    initials_[static_cast<unsigned char>(first[0])] = true;
    initials_[static_cast<unsigned char>(asciiUpper(first[0]))] = true;
    if (first.size() < 3) {
      shortName_ = true;
    } else {
      const unsigned a = lowBits(first[0]);
      const unsigned b = lowBits(first[1]);
      const unsigned c = lowBits(first[2]);
      triples_[a << 5 | b] |= 1U << c;
      pairs_[a] |= 1U << b;
      pairs_[b] |= 1U << c;
    }
    words_.push_back(std::move(words));
  }
}

bool SecretNames::NamesByWords(std::string_view key) const {
  const std::size_t n = key.size();
  std::size_t before = npos;  // where the first match that ends before the last word ends
  for (std::size_t i = 0; i < n; ++i) {
    // Most bytes begin no name; the rest mostly begin no word.
    if (!initials_[static_cast<unsigned char>(key[i])]) continue;
    if (i > 0 && isWordByte(key[i - 1]) && !startsWord(key, i)) continue;
    const std::size_t end = nextWord(key, i).second;
    const std::string_view word = key.substr(i, end - i);
    for (const std::vector<std::string>& name : words_) {
      if (!asciiEqualFold(word, name.front())) continue;
      std::pair<std::size_t, std::size_t> at{i, end};
      bool matched = true;
      for (std::size_t w = 1; matched && w < name.size(); ++w) {
        at = nextWord(key, at.second);
        matched =
            at.first < n && asciiEqualFold(key.substr(at.first, at.second - at.first), name[w]);
      }
      if (!matched) continue;
      if (nextWord(key, at.second).first >= n) return true;
      before = std::min(before, at.second);
    }
  }
  if (before == npos) return false;
  std::pair<std::size_t, std::size_t> last{0, 0};
  for (auto word = nextWord(key, before); word.first < n; word = nextWord(key, word.second)) {
    last = word;
  }
  return !isAboutWord(key.substr(last.first, last.second - last.first));
}

bool SecretNames::MentionedIn(std::string_view text) const {
  if (!MayHold(text)) return false;
  for (const std::vector<std::string>& name : words_) {
    for (std::size_t p = 0; p < text.size(); ++p) {
      std::size_t at = p;
      bool matched = true;
      for (std::size_t i = 0; matched && i < name.size(); ++i) {
        if (i > 0 && at < text.size() && !isWordByte(text[at])) ++at;  // one byte between
        matched = wordAt(text, at, name[i]);
        at += name[i].size();
      }
      if (matched) return true;
    }
  }
  return false;
}

void SecretValues::AddForm(std::string_view form) {
  if (form.size() < kShortest ||
      std::any_of(forms_.begin(), forms_.end(), [&](const Form& f) { return f.text == form; })) {
    return;
  }
  if (forms_.size() == kKept) forms_.erase(forms_.begin());
  // Searched for by its least common byte, which seldom stands where it does not.
  std::size_t anchor = 0;
  for (std::size_t i = 1; i < form.size(); ++i) {
    if (commonness(form[i]) < commonness(form[anchor])) anchor = i;
  }
  forms_.push_back({std::string(form), anchor});
}

void SecretValues::AddRaw(std::string_view raw) {
  AddForm(raw);
  if (raw.size() < kShortest || raw.find('\\') == npos) return;
  // Escaped: also as the text it stands for, and as a JSON string that quotes it holds it.
  const std::string quoted = '"' + std::string(raw) + '"';
  json::TokenReader reader(quoted);
  json::Token tok;
  if (reader.next(tok) && tok.kind == json::TokenKind::String) AddForm(tok.text);
  std::string again;
  json::writeString(again, raw, false);
  AddForm(std::string_view(again).substr(1, again.size() - 2));
}

void SecretValues::AddJson(std::string_view value) {
  if (value.empty()) return;
  if (value.front() == '"') {
    AddRaw(value.substr(1, value.size() - 2));
    return;
  }
  if (value.front() != '{' && value.front() != '[') {
    if (!isLiteral(value)) AddRaw(value);
    return;
  }
  // A container: each string that is no key, each number.
  Quotes quotes(value);
  for (std::size_t p = 0; p < value.size();) {
    if (value[p] == '"') {
      const std::size_t e = quotes.closing(p);
      if (e == npos) return;
      const std::size_t after = skipBlanks(value, e + 1);
      if (after >= value.size() || value[after] != ':') AddRaw(value.substr(p + 1, e - p - 1));
      p = e + 1;
    } else if (isNumberByte(value[p])) {
      const std::size_t begin = p;
      while (p < value.size() && isNumberByte(value[p])) ++p;
      AddRaw(value.substr(begin, p - begin));
    } else {
      ++p;
    }
  }
}

void SecretValues::AddText(std::string_view value) {
  const auto add = [&](std::string_view text) {
    if (text.size() < kShortest) return;
    AddForm(text);
    if (!json::isPlain(text, false)) {
      std::string escaped;
      json::writeString(escaped, text, false);
      AddRaw(std::string_view(escaped).substr(1, escaped.size() - 2));
    }
  };
  add(value);
  if (const std::size_t blank = value.rfind(' '); blank != npos) add(value.substr(blank + 1));
}

void SecretValues::AddAll(const SecretValues& other) {
  for (const Form& form : other.forms_) AddForm(form.text);
}

std::size_t SecretValues::Form::In(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  if (n < this->text.size()) return npos;
  const char key = this->text[anchor];
  for (std::size_t p = from + anchor; p < n;) {
    const void* hit = std::memchr(text.data() + p, key, n - p);
    if (hit == nullptr) return npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const std::size_t begin = at - anchor;
    if (begin + this->text.size() > n) return npos;
    if (std::memcmp(text.data() + begin, this->text.data(), this->text.size()) == 0) return begin;
    p = at + 1;
  }
  return npos;
}

bool SecretValues::Mask(std::string_view text, std::string& out) const {
  bool changed = false;
  std::string next;
  for (const Form& form : forms_) {
    const std::string_view from = changed ? std::string_view(out) : text;
    std::size_t at = form.In(from, 0);
    if (at == npos) continue;
    next.clear();
    std::size_t copied = 0;
    for (; at != npos; at = form.In(from, copied)) {
      next.append(from.substr(copied, at - copied));
      next += kMaskInText;
      copied = at + form.text.size();
    }
    next.append(from.substr(copied));
    out.swap(next);
    changed = true;
  }
  return changed;
}

bool SecretValues::MaskIn(std::string& text) const {
  std::string out;
  if (!Mask(text, out)) return false;
  text = std::move(out);
  return true;
}

bool KnownKeys::learn(std::string_view key, const Slot& seen, std::size_t at) {
  if (at == kSlots) return names_.Names(key);
  Slot& slot = slots_[at].size == 0 ? slots_[at] : slots_[(at + 1) % kSlots];
  slot = seen;
  slot.named = names_.Names(key);
  return slot.named;
}

namespace {

// MaskMembers over a SecretNames or KnownKeys.
template <typename Names>
bool maskMembers(std::string_view line, Names& names, SecretValues& found, std::string& out) {
  const std::size_t n = line.size();
  std::size_t copied = 0;  // bytes of `line` accounted for in `out`
  std::size_t read = n;    // where the line stops being JSON
  bool cutSecret = false;  // a member named as a secret whose value did not read whole
  Quotes quotes(line);
  for (std::size_t p = 0; p < n;) {
    switch (classOf(line[p])) {
      case kStructural:
        while (++p < n && classOf(line[p]) == kStructural) {
        }
        continue;
      case kNumber:
        while (p < n && isNumberByte(line[p])) ++p;
        continue;
      case kLetter: {
        const std::size_t begin = p;
        while (p < n && isLetter(line[p])) ++p;
        if (isLiteral(line.substr(begin, p - begin))) continue;
        read = begin;
        break;
      }
      case kQuote: {
        const std::size_t e = quotes.closing(p);
        if (e == npos) {
          read = p;
          break;
        }
        std::size_t after = e + 1;
        // Blanks are the only bytes up to ' ' that JSON has outside strings.
        if (after < n && static_cast<unsigned char>(line[after]) <= ' ')
          after = skipBlanks(line, after);
        if (after >= n || line[after] != ':') {
          p = e + 1;
          continue;
        }
        if (!names.Names(line.substr(p + 1, e - p - 1))) {
          p = after + 1;
          continue;
        }
        // The value follows the key: all of it is masked, a container included.
        const std::size_t v = skipBlanks(line, after + 1);
        const std::size_t end = valueEnd(quotes, v);
        if (end == npos) {
          read = p;
          cutSecret = true;
          break;
        }
        found.AddJson(line.substr(v, end - v));
        if (out.empty()) out.reserve(n + kMask.size());
        out.append(line.substr(copied, v - copied));
        out += kMask;
        copied = p = end;
        continue;
      }
      case kOther:
        read = p;
        break;
    }
    break;
  }
  if (read < n) {
    if (copied == 0 && !names.MentionedIn(line)) return false;
    // Past the point where the line stops being JSON, a secret cannot be told apart.
    if (cutSecret || names.MentionedIn(line.substr(read))) {
      out.append(line.substr(copied, read - copied));
      out += kWithheld;
      return true;
    }
  }
  if (copied == 0) return false;
  out.append(line.substr(copied));
  return true;
}

}  // namespace

bool MaskMembers(std::string_view line, const SecretNames& names, SecretValues& found,
                 std::string& out) {
  return maskMembers(line, names, found, out);
}

bool MaskMembers(std::string_view line, KnownKeys& names, SecretValues& found, std::string& out) {
  return maskMembers(line, names, found, out);
}

SecretValues SecretsOf(const Variables& variables, const ctxhttp::Header& header,
                       const SecretNames& names) {
  SecretValues found;
  std::string json = "{";
  for (const auto& [name, value] : variables) {
    if (json.size() > 1) json += ',';
    json::writeString(json, name);
    json += ':';
    const std::size_t start = json.size();
    if (value.isAbsent() || encodeVariable(json, value.type(), value.value())) {
      json.resize(start);
      json += "null";
    }
  }
  json += '}';
  std::string masked;
  (void)MaskMembers(json, names, found, masked);
  for (const auto& [name, value] : header) {
    if (names.Names(name)) found.AddText(value);
  }
  return found;
}

}  // namespace nimbrel::graphql::internal
