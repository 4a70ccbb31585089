// The response decoder: writes the JSON of a GraphQL response's data member into the
// caller's result record, the same record whose description produced the query. It reads
// tokens as a stream and builds no tree; one JSON object may answer for several records at
// once (the record that owns the keys and every inline fragment and embedded record in it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/json/reader.h"

namespace nimbrel::graphql::jsonutil {

// Fills the record that `v` refers to (`v` made by graphql::ref) from `data`, the text of
// one JSON value. Values are stored as they are read: on failure, what was stored before
// stays stored. Fails with "unexpected end of JSON input" on empty input, with
// "struct field for K doesn't exist in any of N places to unmarshal" for a key that no
// field answers to (an untagged field answers to its name under simple case folding, a
// tagged one to its tag's alias or name exactly, an inline fragment never), with the reader's error
// on bad syntax, and with the place's decoding error when a value does not fit.
Error UnmarshalGraphQL(std::string_view data, const TypedValue& v);

// The same into the place `record` (the element of such a reference), for callers that
// describe their types at run time.
Error UnmarshalInto(std::string_view data, const ValueRef& record);

// The state of one decoding. Nothing outlives it.
class decoder {
 public:
  explicit decoder(std::string_view data) : tokenizer(data), input(data) {
    // Room for a usual response at once.
    places.reserve(8);
    levels.reserve(8);
    keyMemos.reserve(4);
    fieldMemos.reserve(16);
  }

  // Starts the first stack at `record` and decodes one value into it.
  Error Decode(const ValueRef& record);

  json::TokenReader tokenizer;

 private:
  Error decode();
  // After a key `tok`: a place for its value on every stack, from the field that answers
  // the key in each stack's record; fails when none answers.
  Error keyPlaces(const json::Token& tok);
  // Before an element of the lists on top: a new element at the end of each.
  Error elementPlaces();
  // A value token in every place on top, then the level is done.
  Error storeScalar(const json::Token& tok);
  Error delimiter(char delim);
  // Removes the top place of every stack and drops the stacks left empty.
  void popAllVs();
  // Starts a level above the top one, to which each stack then adds its next place.
  void pushAllVs();
  Error unmarshalValue(const json::Token& tok, const ValueRef& v);
  void objectStart();
  // The place of the first field of `record` that answers to `key`, or the empty
  // reference; answered from keyMemos when it can be. `inInput`: the key's text is a view
  // into the input, which outlives the decoding.
  ValueRef fieldFor(const ValueRef& record, std::string_view key, bool inInput);

  // What one field of a record type met in this decoding has shown so far.
  struct FieldMemo {
    std::string_view key;            // the key text it last answered, when `known`
    bool known = false;              // (only a key that lies in the input is kept)
    const TypeInfo* type = nullptr;  // its type, looked up once it first answers
  };
  // The keys of a list's records repeat element after element, mostly in declaration
  // order: the field after the last one matched is tried first, by plain comparison with
  // the text it answered last time.
  struct KeyMemo {
    const TypeInfo* record;
    std::size_t first;     // its fields' memos: fieldMemos[first, first + field count)
    std::size_t next = 0;  // the field expected to answer next
  };

  std::string_view input;
  std::string parseState;  // open delimiters, innermost last
  // The stacks of places, flat. A stack is pushed and popped only together with all the
  // others, and one that starts later (in objectStart) ends no later: the top level holds
  // the top of every stack, places[top, end), in the order the stacks began, and below it
  // each level holds those of the stacks alive there, from the start that `levels` keeps.
  // No stack is left once places is empty.
  std::vector<ValueRef> places;
  std::size_t top = 0;
  std::vector<std::size_t> levels;  // the starts of the levels below the top
  std::string scratch;              // a string token written back as JSON text
  std::vector<KeyMemo> keyMemos;
  std::size_t lastMemo = 0;  // the one fieldFor used last
  std::vector<FieldMemo> fieldMemos;
};

}  // namespace nimbrel::graphql::jsonutil
