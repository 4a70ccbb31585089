// Error as a value: what makes two errors equal.
#include "nimbrel/base/error.h"

#include <gtest/gtest.h>

#include <memory>

namespace nimbrel {
namespace {

// An empty detail is enough, since the case using it needs only one error with a detail and one
// without.
struct Attached : ErrorDetail {};

// Compares pairs that differ in one part at a time, so a failure points to that part. Kind, code
// and text count: 500 against 503 is unequal though kind and text agree. Success also differs from
// an error with an empty text.
TEST(ErrorTest, EqualOnlyWithTheSameKindCodeAndText) {
  const Error timeout(ErrorKind::DeadlineExceeded, "context deadline exceeded");
  const struct {
    const char* name;
    Error a;
    Error b;
    bool equal;
  } cases[] = {
      {"both succeed", Error(), Error(), true},
      {"success and an empty text", Error(), Error(""), false},
      {"a copy", timeout, Error(timeout), true},
      {"same kind and text made apart", timeout,
       Error(ErrorKind::DeadlineExceeded, "context deadline exceeded"), true},
      {"same text, another kind", timeout, Error(ErrorKind::GraphQL, "context deadline exceeded"),
       false},
      {"same text, no kind given", timeout, Error("context deadline exceeded"), false},
      {"same kind and text, another code", Error(ErrorKind::HttpStatus, "unexpected status", 500),
       Error(ErrorKind::HttpStatus, "unexpected status", 503), false},
      {"another text", Error(ErrorKind::Transport, "timed out", 28),
       Error(ErrorKind::Transport, "refused", 28), false},
      {"a detail is not compared",
       Error(ErrorKind::GraphQL, "denied", 0, std::make_shared<Attached>()),
       Error(ErrorKind::GraphQL, "denied"), true},
      {"withKind makes another error", timeout, timeout.withKind(ErrorKind::Canceled), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Swapping the sides catches a comparison that looks at one operand only, and != must give the
    // opposite answer for the same pair.
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

}  // namespace
}  // namespace nimbrel
