// The sandbox service (sandbox/server.js) under node with its fault switches on, for tests
// of retries and token renewal against the real schema. Each instance is its own process
// on free ports; the destructor stops it.
//
//   if (!Sandbox::Available()) FAIL() << Sandbox::kMissing;
//   Sandbox sandbox;
//   sandbox.Faults(R"({"rules":[{"fault":"503","next":2}]})");
//   EXPECT_EQ(sandbox.Count("exchanges"), 1);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

class Sandbox {
 public:
  static constexpr std::string_view kMissing =
      "node or the sandbox's npm packages are missing (cd sandbox && npm ci)";
  // Whether node and the sandbox's packages are there.
  static bool Available();

  // Starts the sandbox and waits until it listens; throws std::runtime_error otherwise.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // "127.0.0.1:PORT" of the plain-HTTP (development) endpoint.
  std::string Host() const { return "127.0.0.1:" + std::to_string(http_); }
  static std::string ClientID();
  static std::string AppSecret();
  static std::string Email();
  static std::string Password();

  // POST /admin/faults with `settings`; POST /admin/reset. Throw on an answer but 200.
  void Faults(std::string_view settings) const;
  void Reset() const;
  // A number of GET /admin/counts: "requests", "exchanges", or "executions.FIELD",
  // "repeated.FIELD", "faults.F"; 0 when absent.
  long Count(std::string_view path) const;

  // One entry of GET /admin/log.
  struct Arrival {
    std::string field;
    double arrivedAt = 0;   // ms since the epoch
    double answeredAt = 0;  // 0 when the connection was reset instead
    std::string fault;      // empty for none
  };
  std::vector<Arrival> Log() const;

 private:
  std::string Admin(std::string_view method, std::string_view path, std::string_view body) const;

  int pid_ = -1;
  int http_ = 0;
};

}  // namespace nimbrel::testing
