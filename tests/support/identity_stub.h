// A stand-in of the identity service for the service-client and driver tests: a loopback
// server that tells the three operations apart by their documents and answers each with a
// status and body of the test's choosing. The development private key reads the login
// passwords it receives (tests/support/dev_key.h, included here).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/dev_key.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::testing {

enum class Operation { TokenExchange, Login, Status, Other };

inline Operation operationOf(std::string_view body) {
  if (body.find("{getAccessTokenByAppSecret(") != std::string_view::npos) {
    return Operation::TokenExchange;
  }
  if (body.find("{login(") != std::string_view::npos) return Operation::Login;
  if (body.find("{checkLoginStatus(") != std::string_view::npos) return Operation::Status;
  return Operation::Other;
}

// The three documents, as they travel in the "query" member.
inline constexpr std::string_view kTokenExchangeDocument =
    "query($id:String!$secret:String!){getAccessTokenByAppSecret(secret: $secret, clientId: "
    "$id)}";
inline constexpr std::string_view kLoginDocument =
    "mutation($email:String!$lastIP:String!$password:String!$phone:String!$registerInClient:"
    "String!$unionid:String!$verifyCode:String!){login(unionid: $unionid, email: $email, "
    "phone: $phone, password: $password, lastIP: $lastIP, registerInClient: $registerInClient, "
    "verifyCode: $verifyCode){_id,email,emailVerified,username,nickname,company,photo,browser,"
    "token,tokenExpiredAt,loginsCount,lastLogin,signedUp,blocked,isDeleted}}";
inline constexpr std::string_view kStatusDocument =
    "query($token:String!){checkLoginStatus(token: $token){message,code,status}}";

// The request bodies the service expects, for texts that JSON leaves unescaped.
inline std::string tokenExchangeBody(std::string_view id, std::string_view secret) {
  return R"({"query":")" + std::string(kTokenExchangeDocument) + R"(","variables":{"id":")" +
         std::string(id) + R"(","secret":")" + std::string(secret) + "\"}}\n";
}
struct LoginVariables {
  std::string email = {}, lastIP = {}, password = {}, phone = {}, registerInClient = {},
              unionid = {}, verifyCode = {};
};
inline std::string loginBody(const LoginVariables& v) {
  return R"({"query":")" + std::string(kLoginDocument) + R"(","variables":{"email":")" + v.email +
         R"(","lastIP":")" + v.lastIP + R"(","password":")" + v.password + R"(","phone":")" +
         v.phone + R"(","registerInClient":")" + v.registerInClient + R"(","unionid":")" +
         v.unionid + R"(","verifyCode":")" + v.verifyCode + "\"}}\n";
}
inline std::string statusBody(std::string_view token) {
  return R"({"query":")" + std::string(kStatusDocument) + R"(","variables":{"token":")" +
         std::string(token) + "\"}}\n";
}

// The text of the "password" variable in a login request body (Base64 needs no escapes).
inline std::string passwordOf(std::string_view body) {
  constexpr std::string_view marker = R"("password":")";
  const std::size_t start = body.find(marker);
  if (start == std::string_view::npos) return "<no password variable>";
  const std::size_t from = start + marker.size();
  const std::size_t end = body.find('"', from);
  if (end == std::string_view::npos) return "<unterminated password variable>";
  return std::string(body.substr(from, end - from));
}

// The service on a loopback server. Every operation has an answer (status and JSON body),
// replaceable before the exchange that should see it; unknown documents get a 400.
class IdentityStub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  explicit IdentityStub(LoopbackServer::Options options = {}) : server_(std::move(options)) {
    server_.SetHandler([this](const RecordedRequest& request, ServerResponse& response) {
      Answer answer{400, R"({"errors":[{"message":{"code":400,"message":"unknown operation"}}]})"};
      {
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(operationOf(request.body)); it != answers_.end()) {
          answer = it->second;
        }
      }
      response.status = answer.status;
      response.set_content(answer.body, "application/json");
    });
  }

  void Set(Operation op, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[op] = {status, std::move(body)};
  }

  LoopbackServer& server() { return server_; }
  // HOST:PORT for the service client's endpoints.
  std::string host(std::string_view name = "127.0.0.1") const {
    return std::string(name) + ":" + std::to_string(server_.port());
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests(Operation op) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (operationOf(r.body) == op) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // Declared before the server, which stops first and so never answers from freed state.
  mutable std::mutex mutex_;
  std::map<Operation, Answer> answers_;
  LoopbackServer server_;
};

}  // namespace nimbrel::testing
