// The one error type of every module: a value that either holds nothing (success) or holds
// one line of text, a kind a program can branch on, a number that goes with the kind, and
// optionally a detail that the module which made the error attaches (the whole GraphQL
// error list, for example). Functions that can fail return it, or a Result<T>.
//
//   nimbrel::Error err = client.Query(ctx, q, vars);
//   if (err.kind() == nimbrel::ErrorKind::DeadlineExceeded) retryLater();
//   else if (err) std::cerr << err.message() << '\n';
//
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrel/base/export.h"

namespace nimbrel {

// What went wrong, for a program to branch on. The text says the same for a person.
enum class ErrorKind {
  Ok,                // no error
  Canceled,          // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  Transport,         // no response: address, connection, TLS, framing; code() is libcurl's
  HttpStatus,        // a response whose status is not the one expected; code() is the status
  GraphQL,           // the server answered with an error list
  ResponseDecoding,  // the answer is not the JSON the record or the envelope expects
  RequestEncoding,   // a variable or record could not be written as JSON
  InvalidArgument,   // the caller's input cannot be used (a bad key, an over-long password)
  Unknown,           // any other failure
};

// The kind's name, as in the enumeration ("DeadlineExceeded").
NIMBREL_EXPORT std::string_view ErrorKindName(ErrorKind kind);

// Extra data that a module attaches to an error it makes; the module offers a typed way to
// read it back (graphql::ErrorList for the server's error list).
class NIMBREL_EXPORT ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] NIMBREL_EXPORT Error {
 public:
  // Success: no error.
  Error() = default;
  // An error of kind Unknown with one line of text; the text may be empty and is still an
  // error.
  explicit Error(std::string message) : Error(ErrorKind::Unknown, std::move(message)) {}
  // An error of `kind` (never Ok) with its text, the kind's number (libcurl's code, an HTTP
  // status) and a detail.
  Error(ErrorKind kind, std::string message, long code = 0,
        std::shared_ptr<const ErrorDetail> detail = nullptr)
      : state_(std::make_shared<const State>(
            State{kind, code, std::move(message), std::move(detail)})) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool ok() const noexcept { return state_ == nullptr; }

  // The error's text; empty on success.
  const std::string& message() const noexcept {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }
  // Ok on success.
  ErrorKind kind() const noexcept { return state_ ? state_->kind : ErrorKind::Ok; }
  // libcurl's CURLcode for Transport, the status code for HttpStatus, 0 otherwise.
  long code() const noexcept { return state_ ? state_->code : 0; }
  // The attached detail, or null.
  const ErrorDetail* detail() const noexcept { return state_ ? state_->detail.get() : nullptr; }

  // The same error with another kind and code, text and detail kept (a module that passes
  // a lower layer's error up under its own kind).
  Error withKind(ErrorKind kind, long code = 0) const {
    if (!state_) return {};
    return {kind, state_->message, code, state_->detail};
  }

  // Equal when both succeed, or both fail with the same kind, code and text: a timeout and
  // a server's message that reads the same are different errors. The detail is not
  // compared; the text already says what it holds.
  friend bool operator==(const Error& a, const Error& b) {
    return a.ok() == b.ok() && a.kind() == b.kind() && a.code() == b.code() &&
           a.message() == b.message();
  }

 private:
  struct State {
    ErrorKind kind;
    long code;
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const State> state_;  // shared: copies are cheap, contents immutable
};

// A value together with the error of the operation that produced it. The value is
// meaningful on failure too where the operation says so (a partly filled record).
//
//   auto [record, err] = client.Login(input);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace nimbrel
