// Finding secrets in the lines and texts an exchange produces: members whose names say they
// hold one, and the values such members held, wherever they stand later. Internal to
// graphql/ (the Log filter of redact.h and the trace link).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql::internal {

// Names of secrets, matched by their words: a key is split at case changes, digits and
// every byte that is no letter or digit ("clientSecret", "client_secret", "X-Client-Secret"
// are client, secret), and names one when the words of a name stand in it one after the
// other, letter case ignored, unless its last word, after them, says it holds something
// about the secret rather than the secret ("tokenExpiredAt", "tokenType").
class SecretNames {
 public:
  explicit SecretNames(std::span<const std::string> names);

  [[nodiscard]] bool Names(std::string_view key) const { return MayHold(key) && NamesByWords(key); }
  // Whether `text`, which is no JSON, holds the words of a name, one after the other, at
  // most one byte between them.
  [[nodiscard]] bool MentionedIn(std::string_view text) const;

 private:
  // Whether `text` holds the first three bytes of some name, letter case ignored: what
  // every key that Names names and every text a name is MentionedIn holds, found at a few
  // instructions a byte, where most keys of most lines hold none.
  [[nodiscard]] bool MayHold(std::string_view text) const {
    if (shortName_) return true;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      if ((pairs_[lowBits(text[i])] >> lowBits(text[i + 1]) & 1U) == 0) continue;
      // The pair begins a triple, or ends one.
      if ((i + 2 < n && tripleAt(text, i)) || (i > 0 && tripleAt(text, i - 1))) return true;
    }
    return false;
  }
  [[nodiscard]] bool tripleAt(std::string_view text, std::size_t i) const {
    return (triples_[lowBits(text[i]) << 5 | lowBits(text[i + 1])] >> lowBits(text[i + 2]) & 1U) !=
           0;
  }
  // A byte's low five bits: a letter's place in the alphabet, either case.
  static unsigned lowBits(char c) { return static_cast<unsigned char>(c) & 31U; }
  // Names, for a key that MayHold a name.
  [[nodiscard]] bool NamesByWords(std::string_view key) const;

  std::vector<std::vector<std::string>> words_;  // each name's, in lower case
  std::array<bool, 256> initials_{};             // the first bytes of the names, either case
  // Bit c of triples_[a << 5 | b] is set when a name begins with bytes whose low five bits
  // are a, b, c (the same for either case of a letter).
  std::array<std::uint32_t, 1024> triples_{};
  // Bit b of pairs_[a]: a triple's first two or last two bytes have low bits a, b. Three
  // bytes hold a pair that begins at an even place, so MayHold looks at every other one.
  std::array<std::uint32_t, 32> pairs_{};
  bool shortName_ = false;  // a name's first word is shorter than three bytes
};

// SecretNames' verdicts on the keys met lately, for a caller whose lines hold the same few
// keys again and again (a client's requests and answers): a key met before costs a look-up
// and a compare instead of its split into words. Not safe to use from several threads at
// once.
class KnownKeys {
 public:
  explicit KnownKeys(const SecretNames& names) : names_(names) {}

  // Inlined: a line's scan asks for every key it meets.
  [[nodiscard]] bool Names(std::string_view key) {
    const std::size_t n = key.size();
    if (n < 2 || n > kLongest) return learn(key, {}, kSlots);
    // Two words that overlap as much as the key's length asks, so that all its bytes count.
    const char* p = key.data();
    Slot seen{.size = n};
    if (n >= 8) {
      seen.first = wordAt<std::uint64_t>(p);
      seen.last = wordAt<std::uint64_t>(p + n - 8);
    } else if (n >= 4) {
      seen.first = wordAt<std::uint32_t>(p);
      seen.last = wordAt<std::uint32_t>(p + n - 4);
    } else {
      seen.first = wordAt<std::uint16_t>(p);
      seen.last = wordAt<std::uint16_t>(p + n - 2);
    }
    constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ULL;
    const std::uint64_t hash = ((seen.first * kSpread) ^ (seen.last + n)) * kSpread;
    const auto at = static_cast<std::size_t>(hash >> (64 - std::countr_zero(kSlots)));
    // Kept in the slot at `at` or in the next one.
    for (const std::size_t s : {at, (at + 1) % kSlots}) {
      const Slot& slot = slots_[s];
      if (slot.size == n && slot.first == seen.first && slot.last == seen.last) return slot.named;
    }
    return learn(key, seen, at);
  }
  [[nodiscard]] bool MentionedIn(std::string_view text) const { return names_.MentionedIn(text); }

 private:
  static constexpr std::size_t kSlots = 128;
  static constexpr std::size_t kLongest = 16;  // longer keys are not kept
  // A key by its first and last bytes, which together hold all of it.
  struct Slot {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::size_t size = 0;  // 0: empty
    bool named = false;
  };

  // The verdict on a key that no slot holds, kept in the one at `at` or the next (none
  // when `at` is kSlots).
  bool learn(std::string_view key, const Slot& seen, std::size_t at);

  template <typename Word>
  static std::uint64_t wordAt(const char* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }

  const SecretNames& names_;
  std::array<Slot, kSlots> slots_{};
};

// Values known to be secret, masked wherever they stand in a text, in the forms they take
// there: as a JSON string holds them, as plain text, and escaped once more (a message that
// quotes one inside a JSON string). Values shorter than kShortest bytes are not kept, since
// masking them everywhere would mask ordinary text; past kKept the oldest goes.
class SecretValues {
 public:
  static constexpr std::size_t kShortest = 4;
  static constexpr std::size_t kKept = 32;

  // The value of a member as it stands in JSON (a string with its quotes, a number, a
  // container, whose strings and numbers are each kept).
  void AddJson(std::string_view value);
  // A value as plain text (a header field's); its last word too, the credential of
  // "Bearer abc".
  void AddText(std::string_view value);
  void AddAll(const SecretValues& other);

  [[nodiscard]] bool empty() const { return forms_.empty(); }
  // Replaces every occurrence in `text` with ***; whether it changed anything.
  bool MaskIn(std::string& text) const;
  // The same on a view: false, with `out` untouched, when nothing is there.
  bool Mask(std::string_view text, std::string& out) const;

 private:
  void AddForm(std::string_view form);
  // A JSON string's inner bytes as they stand, with the forms it takes elsewhere.
  void AddRaw(std::string_view raw);

  struct Form {
    std::string text;
    std::size_t anchor;  // of the byte it is searched for by
    // Where it stands in `text` at `from` or later, or npos.
    [[nodiscard]] std::size_t In(std::string_view text, std::size_t from) const;
  };
  std::vector<Form> forms_;  // oldest first
};

// `line` with the value of every member that `names` names masked as "***"; the masked
// values go into `found`. A line that is no JSON passes unchanged unless it mentions a
// name: then whatever follows the point where it stops being JSON is withheld. False, with
// `out` untouched, when the line passes unchanged.
bool MaskMembers(std::string_view line, const SecretNames& names, SecretValues& found,
                 std::string& out);
bool MaskMembers(std::string_view line, KnownKeys& names, SecretValues& found, std::string& out);

// The values of `variables` and `header` fields that `names` names, at any depth.
SecretValues SecretsOf(const Variables& variables, const ctxhttp::Header& header,
                       const SecretNames& names);

}  // namespace nimbrel::graphql::internal
