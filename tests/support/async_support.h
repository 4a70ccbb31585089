// What the driver's tests share: a record to query, the answer that fills it, how long a
// test waits for what should come at once, and a coroutine type to co_await in.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::testing {

struct Viewer {
  graphql::String Login;
  NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login))
};
struct ViewerQuery {
  Viewer V;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(V, "viewer"))
};

inline constexpr const char* kViewerAnswer = R"({"data":{"viewer":{"login":"octo"}}})";

// Long enough that only a cancel, a deadline or a shutdown ends a stalled wait in a test.
inline constexpr std::chrono::seconds kPatience{10};

// A coroutine that starts at once and is never awaited itself.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

}  // namespace nimbrel::testing
