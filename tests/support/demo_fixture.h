// The fixture of the driver's tests: the service over HTTPS on the production endpoint, a
// development endpoint that must stay untouched, and the settings of a run that succeeds.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/support/demo_expected.h"
#include "tests/support/demo_run.h"
#include "tests/support/identity_stub.h"

namespace nimbrel::testing {

class Driver : public ::testing::Test {
 protected:
  Driver() {
    service_.Set(Operation::TokenExchange, 200, tokenAnswer());
    service_.Set(Operation::Login, 200, loginAnswer());
    service_.Set(Operation::Status, 200, kStatusAnswer);
    env_ = {
        {"NIMBREL_CLIENT_ID", kClientID},
        {"NIMBREL_APP_SECRET", kAppSecret},
        {"NIMBREL_SAMPLE_EMAIL", kEmail},
        {"NIMBREL_SAMPLE_PASSWORD", kPassword},
        {"NIMBREL_HOST", service_.host()},
        {"NIMBREL_DEV_HOST", development_.host()},
        {"SSL_CERT_FILE", service_.server().caFile()},
        {"TZ", kZone},
    };
  }
  void TearDown() override {
    EXPECT_TRUE(development_.requests().empty()) << "the demo used the development endpoint";
  }

  Outcome run(const Launch& launch = {}) {
    before_ = std::time(nullptr);
    Outcome r = runDemo(env_, launch);
    after_ = std::time(nullptr);
    return r;
  }
  std::vector<std::string> logged(const Outcome& r) const {
    return logMessages(r.err, before_, after_);
  }
  // The password of the only login request.
  std::string sentCipher() const {
    const auto logins = service_.requests(Operation::Login);
    return logins.size() == 1 ? passwordOf(logins[0].body)
                              : "<" + std::to_string(logins.size()) + " logins>";
  }

  IdentityStub service_{{.https = true}};
  IdentityStub development_;
  std::map<std::string, std::string> env_;
  std::time_t before_ = 0;
  std::time_t after_ = 0;
};

}  // namespace nimbrel::testing
