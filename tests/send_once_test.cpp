// A mutation runs at most once, whichever way it goes in (blocking, batch, driver, the
// service client's login; links or none), against servers that run it and then lose the
// answer: a reused HTTP/1.1 connection closed without a word, an HTTP/2 stream refused
// after it was read, a connection cut under a certificate whose subject reads as a GOAWAY.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/nimbrel.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Links = std::vector<std::shared_ptr<graphql::Link>>;

// What the servers answer to anything but the service's token exchange and login.
struct Echo {
  graphql::String Body;
  graphql::Int Session;
  graphql::Int InFlight;
  NIMBREL_RECORD(Echo, NIMBREL_FIELD(Body, "echo"), NIMBREL_FIELD(Session, "session"),
                 NIMBREL_FIELD(InFlight, "inFlight"))
};

bool IsMutation(std::string_view body) { return body.starts_with(R"({"query":"mutation)"); }

// An HTTP/1.1 server over raw sockets that answers every request at once and keeps the
// connection open, except a mutation on a connection it answered on before: that one it
// reads whole and then closes the connection without answering, as a server does that ran
// the mutation and lost its connection. It counts the mutations it read.
class DropOnReuseServer {
 public:
  DropOnReuseServer() {
    std::tie(listenFd_, port_) = testing::ListenOnLoopback();
    if (pipe(wakeFds_) != 0) throw std::runtime_error("pipe failed");
    accept_ = std::thread([this] { Accept(); });
  }
  ~DropOnReuseServer() {
    char byte = 0;
    (void)!write(wakeFds_[1], &byte, 1);
    accept_.join();
    {
      const std::lock_guard lock(mutex_);
      for (const Connection& c : open_) shutdown(c.fd, SHUT_RDWR);
    }
    for (Connection& c : open_) {
      c.thread.join();
      close(c.fd);
    }
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
  }
  DropOnReuseServer(const DropOnReuseServer&) = delete;
  DropOnReuseServer& operator=(const DropOnReuseServer&) = delete;

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + Host() + "/graphql"; }
  int executions() const { return executions_; }
  int dropped() const { return dropped_; }

 private:
  struct Connection {
    int fd;
    std::thread thread;
  };

  void Accept() {
    for (;;) {
      const int fd = testing::AcceptUnlessWoken(listenFd_, wakeFds_[0]);
      if (fd < 0) return;
      const std::lock_guard lock(mutex_);
      open_.push_back({fd, std::thread([this, fd] { Serve(fd); })});
    }
  }

  // Reads requests off `fd` until the client closes it or a mutation is dropped.
  void Serve(int fd) {
    std::string data;
    for (int answered = 0;; ++answered) {
      std::size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadSome(fd, data)) return;
      }
      const std::size_t bodyAt = end + 4;
      const std::size_t length = ContentLength(data.substr(0, end));
      while (data.size() < bodyAt + length) {
        if (!ReadSome(fd, data)) return;
      }
      const std::string body = data.substr(bodyAt, length);
      data.erase(0, bodyAt + length);
      if (IsMutation(body)) ++executions_;
      if (IsMutation(body) && answered > 0) {
        ++dropped_;
        shutdown(fd, SHUT_RDWR);
        return;
      }
      const std::string answer = AnswerTo(body);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(answer.size()) + "\r\n\r\n" + answer;
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
        return;
    }
  }

  static bool ReadSome(int fd, std::string& data) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static std::size_t ContentLength(const std::string& head) {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;
         at = head.find("\r\n", at + 2)) {
      const std::size_t colon = head.find(':', at);
      if (colon != std::string::npos &&
          testing::EqualFold(std::string_view(head).substr(at + 2, colon - at - 2),
                             "Content-Length")) {
        return std::strtoul(head.c_str() + colon + 1, nullptr, 10);
      }
    }
    return 0;
  }

  static std::string AnswerTo(std::string_view body) {
    if (body.find("{getAccessTokenByAppSecret(") != std::string_view::npos) {
      return R"({"data":{"getAccessTokenByAppSecret":"at-1"}})";
    }
    if (body.find("{login(") != std::string_view::npos) {
      return R"({"data":{"login":{"token":"lt-1"}}})";
    }
    return R"({"data":{"echo":"x","session":1,"inFlight":0}})";
  }

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> executions_{0};
  std::atomic<int> dropped_{0};
  std::mutex mutex_;
  std::list<Connection> open_;
  std::thread accept_;
};

// What an entry runs against.
struct Setup {
  std::string url;
  std::string host;  // "127.0.0.1:PORT", for the service client
  std::shared_ptr<const ctxhttp::HttpClient> http;
  Links links;
  bool warmUp;  // a query first, so that the mutation goes out on a reused connection
};

graphql::Client ClientFor(const Setup& s) {
  graphql::Client client = graphql::NewClient(s.url, s.http);
  client.Links = s.links;
  return client;
}

Error Blocking(const Setup& s) {
  const graphql::Client client = ClientFor(s);
  if (s.warmUp) {
    Echo q;
    EXPECT_FALSE(client.Query(Context::Background(), q)) << "the query before the mutation";
  }
  Echo m;
  return client.Mutate(Context::Background(), m);
}

Error Batch(const Setup& s) {
  const graphql::Client client = ClientFor(s);
  Echo q;
  Echo m;
  if (s.warmUp) {
    std::vector<graphql::Operation> first{graphql::Operation::Query(Context::Background(), q)};
    graphql::RunAll(client, first);
    EXPECT_FALSE(first[0].error) << "the query before the mutation";
  }
  std::vector<graphql::Operation> ops{graphql::Operation::Mutation(Context::Background(), m)};
  graphql::RunAll(client, ops);
  return ops[0].error;
}

Error OnADriver(const Setup& s) {
  const graphql::Client client = ClientFor(s);
  ctxhttp::Driver driver;
  const graphql::Async async(client, driver);
  Echo q;
  Echo m;
  if (s.warmUp) {
    EXPECT_FALSE(async.Query(Context::Background(), q, graphql::useFuture).get())
        << "the query before the mutation";
  }
  return async.Mutate(Context::Background(), m, graphql::useFuture).get();
}

// The token exchange, a query, goes first and leaves its connection open for the login.
Error ServiceLogin(const Setup& s) {
  ClientOptions options;
  options.endpoints.development = s.host;
  options.httpClient = s.http;
  options.links = s.links;
  auto [client, err] = NewClientOrError(Context::Background(), "client-1", "secret-1",
                                        /*isDev=*/true, options);
  if (err) return err;
  UserLoginInput input;
  input.Email = "a@example.test";
  input.Password = "correct horse";
  return client->LoginOrError(Context::Background(), input).error;
}

struct Entry {
  const char* name;
  Error (*run)(const Setup&);
};
constexpr Entry kClientEntries[] = {
    {"blocking", Blocking}, {"RunAll", Batch}, {"Async on a driver", OnADriver}};

// The links of a client without and with a policy that retries what is safe to retry.
struct LinkCase {
  const char* name;
  Links (*links)();
};
constexpr LinkCase kLinkCases[] = {
    {"no links", [] { return Links{}; }},
    {"retry link", [] { return Links{graphql::NewRetry({.baseDelay = 1ms})}; }},
};

TEST(SendOnce, AMutationOnAReusedConnectionThatClosesRunsOnceOnEveryEntry) {
  std::vector<Entry> entries(std::begin(kClientEntries), std::end(kClientEntries));
  entries.push_back({"service client's login", ServiceLogin});
  for (const Entry& entry : entries) {
    for (const LinkCase& links : kLinkCases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + links.name);
      DropOnReuseServer server;
      const Error err =
          entry.run({server.Url(), server.Host(),
                     std::make_shared<const ctxhttp::HttpClient>(ctxhttp::NewTransport({})),
                     links.links(), true});
      EXPECT_EQ(server.dropped(), 1) << "the mutation went out on the reused connection";
      EXPECT_EQ(server.executions(), 1);
      EXPECT_EQ(err.kind(), ErrorKind::Transport) << err.message();
      EXPECT_THAT(err.message(), HasSubstr("is not sent again"));
    }
  }
}

// The requests the HTTP/2 test server read whole.
int Processed(const ctxhttp::HttpClient& http, const testing::Http2Server& server) {
  auto [resp, err] =
      ctxhttp::Do(Context::Background(), &http, ctxhttp::Request{.url = server.Url("/stats")});
  EXPECT_FALSE(err) << err.message();
  const std::size_t at = resp.body.find("\"processed\":");
  return at == std::string::npos ? -1 : std::atoi(resp.body.c_str() + at + 12);
}

class SendOnceOverHttp2 : public ::testing::Test {
 protected:
  // Runs every client entry with every link case against a new server in `modes` with a
  // certificate whose subject is `organisation` (or the usual one); expects one execution
  // each time and returns the errors.
  std::vector<Error> RunEach(const std::vector<std::string>& modes,
                             const std::string& organisation = {}) {
    std::vector<Error> errors;
    for (const Entry& entry : kClientEntries) {
      for (const LinkCase& links : kLinkCases) {
        SCOPED_TRACE(std::string(entry.name) + ", " + links.name);
        testing::Http2Server server(ca_, modes, organisation);
        // A transport of its own each time: no connection outlives its server.
        const auto http = std::make_shared<const ctxhttp::HttpClient>(
            ctxhttp::NewTransport({.caFile = ca_.certFile()}));
        errors.push_back(
            entry.run({server.Url("/graphql"), {}, http, links.links(), /*warmUp=*/false}));
        EXPECT_TRUE(errors.back());
        EXPECT_EQ(Processed(*http, server), 1) << errors.back().message();
      }
    }
    return errors;
  }

  testing::TestCa ca_;
};

// libcurl sends a refused stream again by itself, up to five times, although this server
// read it first.
TEST_F(SendOnceOverHttp2, AMutationRefusedAfterItWasReadRunsOnce) {
  for (const Error& err : RunEach({"refuseafter=1", "delay=0"})) {
    EXPECT_THAT(err.message(), HasSubstr("the stream was refused before the answer"));
    EXPECT_THAT(err.message(), HasSubstr("is not sent again"));
  }
}

// The server's certificate prints, among libcurl's texts, as a GOAWAY that names no stream:
// it must not make the cut stream count as unprocessed.
TEST_F(SendOnceOverHttp2, ACertificateThatReadsAsAGoawayCausesNoResend) {
  RunEach({"cut=1", "delay=0"}, "GOAWAY, error=0, last_stream=0");
}

}  // namespace
}  // namespace nimbrel
