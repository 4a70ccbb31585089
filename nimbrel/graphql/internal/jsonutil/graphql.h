// The response decoder: writes the JSON of a GraphQL response's data member into the
// caller's result record, the same record whose description produced the query. It reads
// tokens as a stream and builds no tree; one JSON object may answer for several records at
// once (the record that owns the keys and every inline fragment and embedded record in it).
// An object for a OneOf is first looked through for its __typename, which picks the
// record it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/json/reader.h"

namespace nimbrel::graphql::jsonutil {

// Fills the record that `v` refers to (`v` made by graphql::ref) from `data`, the text of
// one JSON value. Values are stored as they are read: on failure, what was stored before
// stays stored. Fails with "unexpected end of JSON input" on empty input, with
// "struct field for K doesn't exist in any of N places to unmarshal" for a key that no
// field answers to (keys.h says which field answers), with the reader's error on bad
// syntax, with the place's decoding error when a value does not fit, and for a OneOf with
// "no __typename in an object for one of ..." or "__typename T names none of one of ..."
// (one_of.h says which alternative an object fills). Exported for the schema library,
// which reads introspection answers through it.
NIMBREL_EXPORT Error UnmarshalGraphQL(std::string_view data, const TypedValue& v);

// The same into the place `record` (the element of such a reference), for callers that
// describe their types at run time.
Error UnmarshalInto(std::string_view data, const ValueRef& record);

// The same for the value that `reader`, over `input`, yields next, inside a larger text:
// the reader is left just past the value, whose bytes are returned. Nothing after it is
// looked at.
Result<std::string_view> UnmarshalNext(json::TokenReader& reader, std::string_view input,
                                       const ValueRef& record);

// The state of one decoding. Nothing outlives it.
class decoder {
 public:
  // Reads tokens from `tokenizer`, whose input is `input`.
  decoder(json::TokenReader& tokenizer, std::string_view input)
      : tokenizer(tokenizer), input(input) {}

  // Starts the first stack at `record` and decodes one value into it.
  Error Decode(const ValueRef& record);
  // The offsets of the first byte of the value decoded and just past its last.
  std::size_t valueBegin = 0;
  std::size_t valueEnd = 0;

  json::TokenReader& tokenizer;

 private:
  // One place of a stack, and for a record the field expected to answer the next key: the
  // keys of an object mostly come in the order of the record's fields. For the alternative
  // a OneOf holds, the OneOf: a key that another of its alternatives answers is passed over.
  // For a list whose "[" has been read, the number of its elements read so far, in next:
  // a list decoded again renews the elements it holds, and drops those left at its "]".
  struct Place {
    ValueRef ref;
    std::uint32_t next = 0;
    const TypeInfo* oneOf = nullptr;
    bool open = false;
    bool counted = false;  // a large list whose elements left were counted
  };

  // A vector of trivially copyable items whose push and pop the decoding loop can inline,
  // in the object itself up to N items: a usual response allocates nothing for it. The
  // room is left as it is until pushed to: clearing it would cost a small decoding more
  // than all its pushes.
  template <class T, std::size_t N>
  class Stack {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

   public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    void push(const T& item) {
      if (size_ == capacity_) grow();
      std::construct_at(data_ + size_++, item);
    }
    void pop() { --size_; }
    void truncate(std::size_t size) { size_ = size; }

   private:
    void grow() {
      if (heap_.empty()) heap_.assign(data_, data_ + size_);
      heap_.resize(2 * capacity_);
      data_ = heap_.data();
      capacity_ = heap_.size();
    }

    alignas(T) std::byte inline_[N * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_);
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
    std::vector<T> heap_;
  };

  Error decode();
  // After a key `tok`: a place for its value on every stack, from the field that answers
  // the key in each stack's record; fails when none answers.
  // A key that only the selection of a OneOf on top asks for (its __typename, or a field
  // of an alternative not held) has its value passed over instead, with `skipped` set.
  Error keyPlaces(const json::Token& tok, bool& skipped);
  // Whether `key`, which no field of `place` answers, is one to pass over.
  static bool passesOver(const Place& place, std::string_view key);
  // The error of a key that no field of the `stacks` places answers to.
  static Error noField(std::string_view key, std::size_t stacks);
  // Starts a level above the top one holding, for each stack, the place that `step`
  // gives for the stack's top place (or the empty reference); whether any is not empty.
  template <class Step>
  bool stepAll(Step step);
  // Before an element of the lists on top, which begins at byte `begin`: a new element at
  // the end of each.
  Error elementPlaces(std::size_t begin);
  // A value token in every place on top, then the level is done.
  Error storeScalar(const json::Token& tok);
  Error delimiter(const json::Token& tok);
  // Removes the top place of every stack and drops the stacks left empty.
  void popAllVs();
  // Drops the elements that each open list on top held before and that its "]" leaves.
  void closeLists(std::size_t from);
  // Starts a level above the top one, to which each stack then adds its next place.
  void pushAllVs();
  // A string into a String, a number that fits into an Int, a truth value into a Boolean,
  // null into any of them: stored at once, as decoding their JSON text would store them;
  // false for anything else.
  bool storeDirect(const json::Token& tok, const ValueRef& v) const;
  // Stores a scalar token that storeDirect did not.
  Error unmarshalValue(const json::Token& tok, const ValueRef& v);
  // At the "{" of an object, whose first byte is at `brace`.
  Error objectStart(std::size_t brace);
  // Makes each OneOf on top hold the alternative that the object at `brace` names.
  Error holdAlternatives(std::size_t brace);
  // Reads the object at `brace` ahead for its __typename member: its text into typeName,
  // and whether there is one into `found`. Fails on the object's bad syntax, and when the
  // member is not a string.
  Error readTypeName(std::size_t brace, const TypeInfo& oneOf, bool& found);
  // The place of the first field of `record` (the record that `place` holds, looked
  // through) that answers to `key`, or the empty reference.
  static ValueRef fieldFor(Place& place, const ValueRef& record, std::string_view key);
  // The place of field i of `record`, the field that answers the key just read.
  static ValueRef fieldAt(Place& place, const ValueRef& record, std::size_t i);

  std::string_view input;
  std::string parseState;  // open delimiters, innermost last
  // The stacks of places, flat. A stack is pushed and popped only together with all the
  // others, and one that starts later (in objectStart) ends no later: the top level holds
  // the top of every stack, places[top, end), in the order the stacks began, and below it
  // each level holds those of the stacks alive there, from the start that `levels` keeps.
  // No stack is left once places is empty.
  Stack<Place, 16> places;
  std::size_t top = 0;
  Stack<std::size_t, 16> levels;  // the starts of the levels below the top
  std::string scratch;            // a string token written back as JSON text
  std::string typeName;           // the __typename of the object a OneOf holds
  // The types that storeDirect stores, looked up once for the decoding.
  struct ScalarTypes {
    ScalarTypes();
    const TypeInfo* string;
    const TypeInfo* integer;
    const TypeInfo* boolean;
  } scalars;
};

}  // namespace nimbrel::graphql::jsonutil
