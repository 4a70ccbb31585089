// TLS: the chain, the host name and the trust anchors.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::LoopbackServer;
using nimbrel::testing::TestCa;

// Holds two certificate authorities, of which clients made by Trusting accept one. GoogleTest
// builds a new fixture object per test, so the authorities are not shared between tests.
class TlsTest : public ::testing::Test {
 protected:
  // A client that trusts `ca` alone.
  static HttpClient Trusting(const TestCa& ca) {
    return HttpClient(NewTransport({.caFile = ca.certFile()}));
  }

  TestCa trusted_{"trusted test CA"};
  TestCa stranger_{"untrusted test CA"};
};

TEST_F(TlsTest, VerifiesTheChainAndTheHostName) {
  struct Case {
    const char* name;
    std::vector<std::string> certNames;
    const TestCa* issuer;
    std::string host;
    // When false, the names appear in the subject's common name and not as alternative names.
    bool altNames;
    bool trustTheTestCa;
    bool ok;
  };
  const Case kCases[] = {
      {"trusted, by address", {"127.0.0.1", "localhost"}, &trusted_, "127.0.0.1", true, true, true},
      {"trusted, by name", {"127.0.0.1", "localhost"}, &trusted_, "localhost", true, true, true},
      {"untrusted issuer", {"127.0.0.1", "localhost"}, &stranger_, "127.0.0.1", true, true, false},
      {"wrong host name", {"wrong.example"}, &trusted_, "127.0.0.1", true, true, false},
      {"name only for another host", {"localhost"}, &trusted_, "127.0.0.1", true, true, false},
      {"system store only", {"127.0.0.1"}, &trusted_, "127.0.0.1", true, false, false},
      // The subject's common name is never matched against the host.
      {"common name only, by name", {"localhost"}, &trusted_, "localhost", false, true, false},
      {"common name only, by address", {"127.0.0.1"}, &trusted_, "127.0.0.1", false, true, false},
  };
  for (const Case& c : kCases) {
    LoopbackServer server(
        {.https = true, .certNames = c.certNames, .issuer = c.issuer, .altNames = c.altNames});
    server.Reply(200, "secure");
    // With empty options the transport falls back to the system store, which does not hold the
    // freshly made test authority, so even a correct certificate is refused.
    HttpClient client = c.trustTheTestCa ? Trusting(trusted_) : HttpClient(NewTransport({}));
    auto [resp, err] =
        Post(Context::Background(), &client, server.Url("/s", c.host), "text/plain", "q");
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(resp.body, "secure") << c.name;
      EXPECT_EQ(server.requests().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.name;
      // Verification happens in the handshake, before the request is sent, so a refused server
      // must not have seen the POST or its body.
      EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing may reach the server";
    }
  }
}

TEST_F(TlsTest, TrustAnchorsFromACertificateDirectory) {
  // A directory in OpenSSL's hashed layout: <subject hash>.0 holding the CA certificate.
  std::string dir = ::testing::TempDir() + "nimbrel-ca-dir-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and dir holds
  // the real name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string pem = trusted_.certPem();
  // The BIO reads straight from pem without copying it, so pem must stay alive and unchanged while
  // the certificate is parsed.
  std::shared_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::shared_ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(cert, nullptr);
  char name[16];
  // OpenSSL finds an authority in a directory by this file name. Eight hex digits, ".0" and the
  // terminator take 11 of the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(pem.data(), 1, pem.size(), f);
  // Closing flushes the certificate to disk, which must happen before the client looks it up.
  std::fclose(f);

  LoopbackServer server({.https = true, .issuer = &trusted_});
  HttpClient client(NewTransport({.caDir = dir}));
  auto [resp, err] = Post(Context::Background(), &client, server.Url("/d"), "text/plain", "q");
  // Not an ASSERT, so that the clean-up below runs even if the request failed. The file goes first
  // because rmdir removes nothing but empty directories.
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace nimbrel::ctxhttp
