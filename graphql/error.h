// The one error type of every module: a value that either holds one line of text or
// holds nothing (success). Functions that can fail return it, or a Result<T>.
//
//   nimbrel::Error err = client.Query(ctx, q, vars);
//   if (err) std::cerr << err.message() << '\n';
//
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace nimbrel {

class [[nodiscard]] Error {
 public:
  // Success: no error.
  Error() = default;
  // An error with one line of text; the text may be empty and is still an error.
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return message_ != nullptr; }
  bool ok() const noexcept { return message_ == nullptr; }

  // The error's text; empty on success.
  const std::string& message() const noexcept {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.ok() == b.ok() && a.message() == b.message();
  }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copies are cheap, text immutable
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
