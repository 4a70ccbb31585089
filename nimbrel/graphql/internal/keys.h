// How response keys find the fields that answer to them. An untagged field answers to its
// name under simple Unicode case folding, a tagged one to its tag's alias or name exactly,
// an inline fragment never; of several fields that answer, the first declared wins. Part
// of the type descriptions, settled with each record's; the decoder and the envelope read
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::graphql {
struct FieldInfo;
}  // namespace nimbrel::graphql

namespace nimbrel::graphql::internal {

// Whether a and b are equal once each character is replaced by its simple lower- or
// upper-case mapping ("Email" matches "eMAIL"); bytes that are not valid UTF-8 match only
// themselves.
bool equalFold(std::string_view a, std::string_view b);

// Whether field `f` answers to `key`; `asciiKey` tells whether the key is all ASCII.
bool answers(const FieldInfo& f, std::string_view key, bool asciiKey);

// The fields of one record type, indexed once when the type is described, so that finding
// the field of a key costs the same whatever the number of fields.
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit KeyIndex(std::span<const FieldInfo> fields);

  // The index of the first field that answers to `key`, or npos.
  std::size_t find(std::string_view key) const;

  // Whether the key is answered first by field i, as far as a plain comparison can tell:
  // false also when it cannot (then find() knows). For a decoder that expects field i.
  bool answeredBy(std::size_t i, std::string_view key) const {
    const Expected& e = expected_[i];
    if (e.kind == Expected::None) return false;
    // Servers send the key as the selection set wrote it: folding is for any other case.
    return sameText(e.sent, key) || (e.kind == Expected::Folded && foldedEquals(e.text, key));
  }

  // The length of the text that answeredBy(i, ...) compares a key with, or npos when it
  // compares with none. Such a text stands in JSON as it is: no quote, backslash or
  // control character.
  std::size_t expectedSize(std::size_t i) const {
    const Expected& e = expected_[i];
    return e.kind == Expected::None ? npos : e.text.size();
  }

  // The fields that an object answering for the record also fills, each as a record of
  // its own: the inline fragments and embedded records, in order.
  std::span<const std::uint32_t> ownStacks() const { return ownStacks_; }

  // a == b, quickly for short texts such as keys.
  static bool sameText(std::string_view a, std::string_view b);
  // Whether `key` with A-Z folded to a-z is `folded`, which holds no A-Z.
  static bool foldedEquals(std::string_view folded, std::string_view key);

 private:
  // An open-addressed table of field indexes by the hash of their text (exact, or with
  // A-Z folded to a-z), the first field of each text only.
  struct Table {
    std::vector<std::uint32_t> slots;  // field index + 1; 0 is empty
    std::size_t mask = 0;
  };
  void insert(Table& t, std::size_t field, std::string_view text, bool folded);
  std::size_t lookup(const Table& t, std::string_view key, bool folded) const;

  std::span<const FieldInfo> fields_;
  Table exact_;                        // tagged fields by their key
  Table folded_;                       // untagged fields with ASCII names, by the folded name
  std::vector<std::uint32_t> others_;  // untagged fields whose names are not ASCII
  std::vector<std::uint32_t> ownStacks_;
  // What answers to field i in answeredBy: for a field that answers first whenever it
  // answers, its key or its folded ASCII name, when that stands in JSON as it is; for any
  // other, nothing. `sent` is the key as a server most likely sends it: the key, or the
  // field's text in the selection set when that folds to the name (else empty).
  struct Expected {
    enum Kind : unsigned char { None, Exact, Folded } kind = None;
    std::string_view text;
    std::string_view sent;
  };
  std::vector<Expected> expected_;
  std::vector<std::string> foldedNames_;  // the texts of the Folded entries
};

inline bool KeyIndex::sameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const auto load8 = [](const char* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    return v;
  };
  const auto load4 = [](const char* s) {
    std::uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
  };
  if (n >= 8) {
    // Whole words, the last one overlapping its predecessor.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load8(p + i) != load8(q + i)) return false;
    }
    return load8(p + n - 8) == load8(q + n - 8);
  }
  // A short text in two overlapping words, or three bytes.
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

namespace detail {
// `v` with its ASCII bytes in A-Z folded to a-z, a word at a time.
template <class Word>
Word foldWord(Word v) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
  const Word low = v & (kOnes * 0x7F);
  const Word atLeastA = low + kOnes * (0x80 - 'A');
  const Word pastZ = low + kOnes * (0x7F - 'Z');
  const Word upper = (atLeastA ^ pastZ) & ~v & (kOnes * 0x80);
  return v | (upper >> 2);
}
template <class Word>
Word loadWord(const char* s) {
  Word v;
  std::memcpy(&v, s, sizeof v);
  return v;
}
}  // namespace detail

inline bool KeyIndex::foldedEquals(std::string_view folded, std::string_view key) {
  using detail::foldWord;
  using detail::loadWord;
  const std::size_t n = folded.size();
  if (n != key.size()) return false;
  const char* f = folded.data();
  const char* k = key.data();
  // Whole words, the last one overlapping its predecessor; folding is per byte, so an
  // overlap compares the same bytes twice and nothing else.
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (foldWord(loadWord<std::uint64_t>(k + i)) != loadWord<std::uint64_t>(f + i)) return false;
    }
    return foldWord(loadWord<std::uint64_t>(k + n - 8)) == loadWord<std::uint64_t>(f + n - 8);
  }
  if (n >= 4) {
    return foldWord(loadWord<std::uint32_t>(k)) == loadWord<std::uint32_t>(f) &&
           foldWord(loadWord<std::uint32_t>(k + n - 4)) == loadWord<std::uint32_t>(f + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const char c = k[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != f[i]) return false;
  }
  return true;
}

}  // namespace nimbrel::graphql::internal
