/*
 * Matches response keys to record fields, either by direct comparison or through two
 * open-addressed hash tables built once per record type. The constructor walks the fields in
 * declaration order, files ASCII texts in an exact or a folded table, and notes which fields a
 * decoder may match with one plain comparison. Lookups take the lowest index from both tables,
 * then test the untagged non-ASCII names that could come earlier. The index keeps a span over the
 * fields and reads their texts on lookup, so the fields must outlive it.
 */
#include "nimbrel/graphql/internal/keys.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_set>

#include <utf8proc.h>

#include "nimbrel/base/ascii.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql::internal {

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;  // keys mostly come as they were written
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // A mixed pair has to be decoded: the Kelvin sign U+212A lower-cases to ASCII k, so three
    // bytes can match one.
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    utf8proc_int32_t ra = 0;
    utf8proc_int32_t rb = 0;
    const auto na = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(a.data() + i),
                                     static_cast<utf8proc_ssize_t>(a.size() - i), &ra);
    const auto nb = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data() + j),
                                     static_cast<utf8proc_ssize_t>(b.size() - j), &rb);
    if (na <= 0 || nb <= 0) {  // invalid UTF-8: bytes must agree
      if (ca != cb) return false;
      ++i;
      ++j;
      continue;
    }
    // Either mapping is enough: the two small sigmas U+03C2 and U+03C3 differ in lower case but
    // share the capital U+03A3.
    if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
        utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    i += static_cast<std::size_t>(na);
    j += static_cast<std::size_t>(nb);
  }
  return i == a.size() && j == b.size();
}

bool answers(const FieldInfo& f, std::string_view key, bool asciiKey) {
  if (f.graphqlTag) return !f.graphqlFragment && f.graphqlKey == key;
  // Folding keeps the length of ASCII text.
  if (asciiKey && f.asciiName) return asciiEqualFold(f.name, key);
  return equalFold(f.name, key);
}

namespace {

std::uint64_t hashOf(std::string_view s, bool folded) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char c : s) {
    // Hashing the folded byte starts "Email" and "email" at the same slot, as the folded
    // comparison requires.
    h ^= static_cast<unsigned char>(folded ? asciiLower(c) : c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The text a field answers to, as the index files it.
std::string_view textOf(const FieldInfo& f) { return f.graphqlTag ? f.graphqlKey : f.name; }

}  // namespace

KeyIndex::KeyIndex(std::span<const FieldInfo> fields) : fields_(fields) {
  // A power of two lets the mask replace a modulo, and at least half the slots stay empty, which
  // ends every probe. Five fields give 16 slots and mask 15.
  std::size_t size = 8;
  while (size < 2 * fields.size()) size *= 2;
  for (Table* t : {&exact_, &folded_}) {
    t->slots.assign(size, 0);
    t->mask = size - 1;
  }
  expected_.assign(fields.size(), Expected{});
  foldedNames_.reserve(fields.size());   // views into them stay valid
  std::unordered_set<std::string> seen;  // the folded texts of the fields so far
  bool sawOther = false;                 // a field whose text is not ASCII, so far
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    // An embedded record that is not a fragment is listed here and still indexed below under its
    // own text.
    if (f.graphqlFragment || f.embedded) ownStacks_.push_back(static_cast<std::uint32_t>(i));
    if (f.graphqlFragment) continue;  // answers to nothing, shadows nothing
    const std::string_view text = textOf(f);
    if (!isAsciiText(text)) {
      // Such a text may fold onto ASCII keys: the fields after it take no shortcut.
      if (!f.graphqlTag) others_.push_back(static_cast<std::uint32_t>(i));
      sawOther = true;
      continue;
    }
    if (f.graphqlTag) {
      insert(exact_, i, text, false);
    } else {
      insert(folded_, i, text, true);
    }
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), asciiLower);
    // Tagged texts count in folded form too: after a tagged "ID", an untagged "id" gets no
    // shortcut, because the key "ID" belongs to the earlier field.
    if (sawOther || seen.contains(folded)) continue;  // an earlier field may answer first
    const bool asItStands = std::none_of(text.begin(), text.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (!asItStands) {
      // Left to find(); the text still shadows later fields.
    } else if (f.graphqlTag) {
      expected_[i] = {Expected::Exact, text, text};
    } else {
      const std::string_view name = foldedNames_.emplace_back(folded);
      const std::string_view selection = f.selection;
      // Only the second argument is folded, so the already folded name goes first: "urlpath"
      // accepts a selection "urlPath".
      const std::string_view sent = foldedEquals(name, selection) ? selection : std::string_view();
      expected_[i] = {Expected::Folded, name, sent};
    }
    seen.insert(std::move(folded));
  }
}

void KeyIndex::insert(Table& t, std::size_t field, std::string_view text, bool folded) {
  for (std::size_t s = hashOf(text, folded) & t.mask;; s = (s + 1) & t.mask) {
    if (t.slots[s] == 0) {
      t.slots[s] = static_cast<std::uint32_t>(field + 1);
      return;
    }
    // Different texts can meet in one slot, so the text decides. Fields arrive in declaration
    // order, so a duplicate leaves the lower index in place.
    const std::string_view there = textOf(fields_[t.slots[s] - 1]);
    if (folded ? asciiEqualFold(there, text) : there == text) return;  // the first keeps it
  }
}

std::size_t KeyIndex::lookup(const Table& t, std::string_view key, bool folded) const {
  // Probes exactly as insert() does. Nothing is ever removed, so an empty slot proves the text
  // absent.
  for (std::size_t s = hashOf(key, folded) & t.mask;; s = (s + 1) & t.mask) {
    const std::uint32_t slot = t.slots[s];
    if (slot == 0) return npos;
    const std::string_view there = textOf(fields_[slot - 1]);
    if (folded ? asciiEqualFold(there, key) : there == key) return slot - 1;
  }
}

std::size_t KeyIndex::find(std::string_view key) const {
  if (!isAsciiText(key)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (answers(fields_[i], key, false)) return i;
    }
    return npos;
  }
  // npos is the largest size_t, so a miss loses to any hit: 3 and npos give 3, two misses give
  // npos.
  const std::size_t best = std::min(lookup(exact_, key, false), lookup(folded_, key, true));
  for (const std::uint32_t i : others_) {
    // others_ ascends, so from here on no entry can precede the table's hit.
    if (i >= best) break;
    if (equalFold(fields_[i].name, key)) return i;
  }
  return best;
}

}  // namespace nimbrel::graphql::internal
