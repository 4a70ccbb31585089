// The response decoder: writes the JSON of a GraphQL response's data member into the
// caller's result record, the same record whose description produced the query. It reads
// tokens as a stream and builds no tree; one JSON object may answer for several records at
// once (the record that owns the keys and every inline fragment and embedded record in it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/error.h"
#include "graphql/internal/jsonutil/reader.h"
#include "graphql/typeinfo.h"

namespace nimbrel::graphql::jsonutil {

// Fills the record that `v` refers to (`v` made by graphql::ref) from `data`, the text of
// one JSON value. Values are stored as they are read: on failure, what was stored before
// stays stored. Fails with "unexpected end of JSON input" on empty input, with
// "struct field for K doesn't exist in any of N places to unmarshal" for a key that no
// field answers to, with the reader's error on bad syntax, and with the place's decoding
// error when a value does not fit.
Error UnmarshalGraphQL(std::string_view data, const TypedValue& v);

// Whether field `f` answers to the response key `name`: an untagged field by its name under
// simple case folding; a tagged one by its tag's alias or name, exactly; a fragment never.
bool hasGraphQLName(const FieldInfo& f, std::string_view name);

// Equality under simple Unicode case folding: characters match when their simple lower- or
// upper-case mappings agree ("Email" matches "eMAIL").
bool equalFold(std::string_view a, std::string_view b);

// Whether `f` is an inline fragment: its graphql tag, trimmed, begins with "...".
bool isGraphQLFragment(const FieldInfo& f);

// The place of the first field of record place `v` that answers to `name`, or the empty
// reference.
ValueRef fieldByGraphQLName(const ValueRef& v, std::string_view name);

// The state of one decoding.
class decoder {
 public:
  explicit decoder(std::string_view data) : tokenizer(data) {}

  // Checks that `v` is a reference, starts the first stack at its record and decodes.
  Error Decode(const TypedValue& v);

  TokenReader tokenizer;

 private:
  Error decode();
  // Removes the top place of every stack and drops the stacks left empty.
  void popAllVs();
  Error unmarshalValue(const Token& tok, const ValueRef& v);
  void objectStart();
  // fieldByGraphQLName, answered from keyMemos when it can be.
  ValueRef fieldFor(const ValueRef& record, std::string_view key);

  // What one field of a record type met in this decoding has shown so far.
  struct FieldMemo {
    std::optional<std::string> key;  // the key text it last answered
    const TypeInfo* type;            // its type, looked up once
  };
  // The keys of a list's records repeat element after element, mostly in declaration
  // order: the field after the last one matched is tried first, by plain comparison with
  // the text it answered last time.
  struct KeyMemo {
    const TypeInfo* record;
    std::vector<FieldMemo> fields;
    std::size_t next = 0;  // the field expected to answer next
  };

  std::vector<char> parseState;  // open delimiters, innermost last
  // Stacks of places, each with its top last; the top is where the next value goes.
  std::vector<std::vector<ValueRef>> vs;
  std::vector<ValueRef> frontier;
  std::string scratch;  // a string token written back as JSON text
  std::vector<KeyMemo> keyMemos;
};

}  // namespace nimbrel::graphql::jsonutil
