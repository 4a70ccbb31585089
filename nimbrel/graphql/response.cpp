#include "nimbrel/graphql/response.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nimbrel/graphql/internal/copy_cost.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/internal/keys.h"
#include "nimbrel/graphql/internal/payload_next.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/json/reader.h"

namespace nimbrel::graphql {

using internal::equalFold;
using json::Token;
using json::TokenKind;
using json::TokenReader;

namespace {

std::string_view kindOf(const Token& tok) {
  switch (tok.kind) {
    case TokenKind::String:
      return "string";
    case TokenKind::Number:
      return "number";
    case TokenKind::Bool:
      return "boolean";
    case TokenKind::Null:
      return "null";
    case TokenKind::Delim:
      return tok.delim == '{' ? "object" : "array";
    case TokenKind::End:
      break;
  }
  return "end of input";
}

// The record a data member is decoded into as it was before, until the envelope is read:
// an envelope that fails leaves the record as it found it.
class Backup {
 public:
  Backup(const TypeInfo::BackupOps& ops, void* target) : ops_(ops), target_(target) {}
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup() {
    if (saved_ != nullptr) ops_.release(saved_);
  }

  // Before the first store into the target.
  void save() {
    if (saved_ == nullptr) saved_ = ops_.copy(target_);
  }
  void restore() {
    if (saved_ != nullptr) ops_.restore(target_, std::exchange(saved_, nullptr));
  }

 private:
  const TypeInfo::BackupOps& ops_;
  void* target_;
  void* saved_ = nullptr;
};

// Reads the envelope with one pass of the token reader; `data` is decoded into `record`
// as it is met where there is one (`backup` saving the record first), and otherwise only
// skipped over.
class EnvelopeReader {
 public:
  EnvelopeReader(std::string_view body, ErrorShape shape, const ValueRef* record = nullptr,
                 Backup* backup = nullptr)
      : body_(body), own_(body), reader_(own_), shape_(shape), record_(record), backup_(backup) {}
  // Reads the value that `reader`, over `input`, yields next, without a backup: a second
  // data member fails, for the caller to read the long way.
  EnvelopeReader(json::TokenReader& reader, std::string_view input, ErrorShape shape,
                 const ValueRef* record)
      : body_(input), own_({}), reader_(reader), shape_(shape), record_(record), backup_(nullptr) {}

  // The failure of the data member's decoding, which stopped reading.
  Error& dataError() { return dataError_; }

  Error read(response& out) {
    Token tok;
    if (Error err = next(tok)) return err;
    if (tok.kind == TokenKind::Null) return {};
    if (!isDelim(tok, '{')) return mismatch(tok, "a GraphQL response");
    return members("a GraphQL response", [&](std::string_view key) -> Error {
      if (equalFold(key, "data")) {
        if (record_ == nullptr) {
          auto [raw, err] = reader_.skipValue();
          if (err) return err;
          out.Data = raw;
          return {};
        }
        // A later data member stands for an earlier one, as if that had not been read.
        if (backup_ == nullptr) {
          if (!out.Data.empty()) return Error("a second data member");
        } else {
          backup_->restore();
          backup_->save();
        }
        auto [raw, err] = jsonutil::UnmarshalNext(reader_, body_, *record_);
        if (err) {
          dataError_ = err;
          return err;
        }
        out.Data = raw;
        return {};
      }
      if (equalFold(key, "errors")) return readErrors(out.Errors);
      return skip();
    });
  }

 private:
  static bool isDelim(const Token& tok, char c) {
    return tok.kind == TokenKind::Delim && tok.delim == c;
  }

  static Error mismatch(const Token& tok, std::string_view into) {
    return Error("cannot decode JSON " + std::string(kindOf(tok)) + " into " + std::string(into));
  }

  // Turns the end of input into an error, so the loops below stop on a truncated body and need no
  // End case of their own.
  Error next(Token& tok) {
    if (!reader_.next(tok)) return reader_.error();
    if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
    return {};
  }

  Error skip() {
    auto [raw, err] = reader_.skipValue();
    return err;
  }

  // Calls member(key) for each key of the object whose "{" was just read; member reads
  // the value, and looks at the key only before it does (the key's text is the reader's).
  template <class F>
  Error members(std::string_view what, F&& member) {
    // For {"a":1} the loop sees "a", member() consumes 1, and the next token is "}". A member()
    // that left its value unread would have that value taken for the next key.
    for (;;) {
      Token tok;
      if (Error err = next(tok)) return err;
      if (isDelim(tok, '}')) return {};
      if (tok.kind != TokenKind::String) return mismatch(tok, what);
      if (Error err = member(tok.text)) return err;
    }
  }

  // An object value (or null, which leaves the target as it is).
  template <class F>
  Error object(std::string_view what, F&& member) {
    Token tok;
    if (Error err = next(tok)) return err;
    if (tok.kind == TokenKind::Null) return {};
    if (!isDelim(tok, '{')) return mismatch(tok, what);
    return members(what, std::forward<F>(member));
  }

  // A list value: null or [] empties it; each element is read by element().
  template <class F>
  Error list(std::string_view what, F&& element) {
    Token tok;
    if (Error err = next(tok)) return err;
    // The list itself clears nothing. The callers empty their vector before calling, and that is
    // what makes null equal to [].
    if (tok.kind == TokenKind::Null) return {};
    if (!isDelim(tok, '[')) return mismatch(tok, what);
    for (;;) {
      // A "]" ends the list; any other token is the first of an element.
      Token head;
      if (Error err = next(head)) return err;
      if (isDelim(head, ']')) return {};
      // The head is handed over because it is already consumed: the element continues after it and
      // cannot read it again.
      if (Error err = element(head)) return err;
    }
  }

  static Error int64Value(const Token& tok, std::int64_t& out, std::string_view what) {
    if (tok.kind == TokenKind::Null) return {};
    // Whole values in another notation, such as 1.0 or 1e3, are refused too. The message then
    // gives the kind alone, while a number that is out of range is quoted below.
    if (tok.kind != TokenKind::Number || tok.text.find_first_of(".eE") != std::string_view::npos) {
      return mismatch(tok, what);
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), v);
    // 9223372036854775808 is one too large and sets `ec`; the test of `end` makes sure the whole
    // token was used. `out` is written after both have passed.
    if (ec != std::errc() || end != tok.text.data() + tok.text.size()) {
      return Error("cannot decode JSON number " + std::string(tok.text) + " into " +
                   std::string(what));
    }
    out = v;
    return {};
  }

  Error int64Member(std::int64_t& out, std::string_view what) {
    Token tok;
    if (Error err = next(tok)) return err;
    return int64Value(tok, out, what);
  }

  // The value of an element whose first token is `head` and that must be an object.
  template <class F>
  Error objectElement(const Token& head, std::string_view what, F&& member) {
    // The caller has already appended the element, so a null in the list stays as an entry with
    // default values and later entries keep their positions.
    if (head.kind == TokenKind::Null) return {};
    if (!isDelim(head, '{')) return mismatch(head, what);
    return members(what, std::forward<F>(member));
  }

  Error readErrors(errors& out) {
    out.clear();
    return list("errors of a GraphQL response", [&](const Token& head) -> Error {
      // The reference holds while the entry is read, since nothing is appended to `out` until the
      // next element; the lists filled meanwhile belong to the entry.
      ErrorEntry& entry = out.emplace_back();
      return objectElement(head, "an error entry", [&](std::string_view key) -> Error {
        if (equalFold(key, "message")) {
          // In the standard shape the message is a plain text; otherwise it is an object with a
          // code and a text of its own.
          return shape_ == ErrorShape::Standard ? readText(entry.Message.Message)
                                                : readMessage(entry);
        }
        if (equalFold(key, "locations")) return readLocations(entry.Locations);
        // In the other shape these two keys fall through to skip(), so their values are not stored
        // and their types are not checked.
        if (shape_ == ErrorShape::Standard) {
          if (equalFold(key, "path")) return readPath(entry.Path);
          if (equalFold(key, "extensions")) return readRaw(entry.Extensions);
        }
        return skip();
      });
    });
  }

  Error readMessage(ErrorEntry& entry) {
    Token head;
    if (Error err = next(head)) return err;
    // A text here is the standard shape's message: the usual sign of a client left in the
    // default shape against any other server.
    if (head.kind == TokenKind::String) {
      return Error(
          "cannot decode JSON string into the message of an error entry: the server's error "
          "list is in the standard shape, which a client made with ErrorShape::Standard reads");
    }
    return objectElement(head, "the message of an error entry", [&](std::string_view key) -> Error {
      if (equalFold(key, "code")) return int64Member(entry.Message.Code, "an error code");
      if (equalFold(key, "message")) return readText(entry.Message.Message);
      return skip();
    });
  }

  // A text, or null, which leaves `out` as it is.
  Error readText(std::string& out) {
    Token tok;
    if (Error err = next(tok)) return err;
    if (tok.kind == TokenKind::Null) return {};
    if (tok.kind != TokenKind::String) return mismatch(tok, "an error message text");
    // Copied, because the token's text belongs to the reader and does not outlast the next read.
    out.assign(tok.text);
    return {};
  }

  // Keys and indexes; null empties it.
  Error readPath(std::vector<PathElement>& out) {
    out.clear();
    return list("the path of an error entry", [&](const Token& head) -> Error {
      if (head.kind == TokenKind::String) {
        out.emplace_back(std::string(head.text));
        return {};
      }
      // Tested here because int64Value accepts null and would turn it into index 0. A null inside
      // a path is an error, unlike a null path.
      if (head.kind != TokenKind::Number) return mismatch(head, "an error path element");
      std::int64_t index = 0;
      if (Error err = int64Value(head, index, "an error path index")) return err;
      out.emplace_back(index);
      return {};
    });
  }

  Error readRaw(std::string& out) {
    auto [raw, err] = reader_.skipValue();
    if (err) return err;
    // The raw JSON is copied, so unlike Data it does not depend on the body's lifetime. A null is
    // kept as the text null.
    out.assign(raw);
    return {};
  }

  Error readLocations(std::vector<ErrorLocation>& out) {
    out.clear();
    return list("the locations of an error entry", [&](const Token& head) -> Error {
      ErrorLocation& loc = out.emplace_back();
      return objectElement(head, "an error location", [&](std::string_view key) -> Error {
        if (equalFold(key, "line")) return int64Member(loc.Line, "an error line");
        if (equalFold(key, "column")) return int64Member(loc.Column, "an error column");
        return skip();
      });
    });
  }

  std::string_view body_;
  TokenReader own_;
  TokenReader& reader_;
  ErrorShape shape_;
  const ValueRef* record_;
  Backup* backup_;
  Error dataError_;
};

}  // namespace

Error decodeResponse(std::string_view body, response& out, ErrorShape shape) {
  return EnvelopeReader(body, shape).read(out);
}

Error decodeResponse(std::string_view body, response& out, const TypedValue& data, Error& decoded,
                     ErrorShape shape) {
  // The long way: the envelope first, whose own fault comes first, then the data member
  // that stands, decoded alone.
  const auto apart = [&] {
    if (Error err = decodeResponse(body, out, shape)) return err;
    decoded = jsonutil::UnmarshalGraphQL(out.Data, data);
    return Error();
  };
  if (data.isAbsent() || data.type().backup.copy == nullptr) return apart();
  const ValueRef record = data.place().element();
  // A record that holds an earlier answer's lists is read the long way: the copy that puts
  // it back after a failure would cost more than reading the data member twice.
  if (!data.type().scalarsOnly && internal::holdsMore(record.type(), record.address())) {
    return apart();
  }
  Backup backup(data.type().backup, record.address());
  EnvelopeReader envelope(body, shape, &record, &backup);
  Error err = envelope.read(out);
  if (envelope.dataError()) {
    // The decoding stopped inside a data member: the record is put back as it was, and the
    // body read the long way, for the error that reading it so gives.
    backup.restore();
    out = response{};
    return apart();
  }
  if (err) {
    backup.restore();
    return err;
  }
  if (out.Data.empty()) decoded = jsonutil::UnmarshalGraphQL({}, data);
  return {};
}

namespace internal {

Error DecodePayloadNext(json::TokenReader& reader, std::string_view input, const TypedValue& record,
                        ErrorShape shape) {
  if (record.isAbsent()) return {ErrorKind::ResponseDecoding, "no record"};
  const ValueRef place = record.place().element();
  response envelope;
  EnvelopeReader payload(reader, input, shape, &place);
  if (Error err = payload.read(envelope)) return err.withKind(ErrorKind::ResponseDecoding);
  return asError(std::move(envelope.Errors));
}

}  // namespace internal

}  // namespace nimbrel::graphql
