/*
 * Exercises RSA password encryption under a PEM public key, from the compiled-in key to the form
 * that ends the process. EncryptPasswordOrError takes the key text as an argument and returns
 * base64 text with an error, while encryptPassword uses the configured key and exits with status 1
 * on failure. Helpers build keys and PEM texts with OpenSSL; ciphertexts made under the
 * development key are decrypted and compared, while for other keys just the length is checked. The
 * configured key is shared by the whole process, so the ServiceKey fixture puts the development
 * key back after each test.
 */
#include "nimbrel/password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/dev_key.h"

namespace nimbrel {
namespace {

using nimbrel::testing::decodeBase64;
using nimbrel::testing::decryptPassword;
using nimbrel::testing::readWholeFile;
using nimbrel::testing::rsaPublicKeyPem;
using ::testing::StartsWith;

constexpr const char* kPublicKeyPath =
    NIMBREL_SOURCE_DIR "/sandbox/keys/development-public-key.pem";
// Starts the message of exponent and modulus refusals too, not just of overlong passwords. The
// cause follows with no separator, so a full message reads "...with PKCS1v15data too large for key
// size".
constexpr const char* kTooLong = "failed to encrypt the password with PKCS1v15";

// These deleters let unique_ptr own OpenSSL objects, so a test that returns early from an ASSERT
// still frees them. unique_ptr skips the deleter for a null pointer, so a failed creation can be
// held like any other result.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::string publicPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO and has no terminating NUL, so the string is built from pointer
  // and length. The copy is made before bio goes out of scope and frees the buffer.
  return {data, static_cast<std::size_t>(n)};
}

// Unlike publicPem, this wraps whatever bytes it gets under any label and checks neither, which
// lets the tests build blocks with an odd label or a body that is no key.
std::string pemBlock(const std::string& label, const std::vector<unsigned char>& der) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(n)};
}

std::vector<unsigned char> spkiDer(EVP_PKEY* key) {
  // Must start as null: i2d_PUBKEY then allocates the buffer itself and leaves it to the caller to
  // free. With a non-null pointer it would write there and move the pointer past the data.
  unsigned char* raw = nullptr;
  const int n = i2d_PUBKEY(key, &raw);
  std::vector<unsigned char> der(raw, raw + n);
  OPENSSL_free(raw);
  return der;
}

Pkey developmentPublicKey() {
  // The BIO reads the key text in place without copying it. The explicit length means the text
  // needs no terminating NUL.
  Bio bio(BIO_new_mem_buf(kDevelopmentPublicKey.data(),
                          static_cast<int>(kDevelopmentPublicKey.size())));
  return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// Makes a key pair of the named algorithm. An rsaBits of 0 leaves the size alone, as for EC and
// ED25519, which have no such setting. The result is null when generation cannot be started, so
// tests assert on it before use.
Pkey generate(const char* kind, int rsaBits = 0) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (rsaBits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsaBits);
  // An EC key has no parameters until a curve is chosen, so the group must be set between the init
  // and the generation.
  if (std::string(kind) == "EC") EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256");
  EVP_PKEY_keygen(ctx.get(), &key);
  return Pkey(key);
}

// A 1024-bit RSA key pair with public exponent `e`.
Pkey generateWithExponent(unsigned long e) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The set1 call below leaves ownership with the caller, so the number is still freed here.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
  BN_set_word(exponent.get(), e);
  EVP_PKEY* key = nullptr;
  // The order matters: size and exponent can be set only after the init and must be in place
  // before the generation. The || chain stops at the first step that fails.
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return nullptr;
  }
  return Pkey(key);
}

// Counts units, not bytes: the three-byte euro sign repeated 39 times gives 117 bytes.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// --- the compiled-in key -------------------------------------------------------------

TEST(DevelopmentPublicKey, HasTheServiceKeyForm) {
  // One line feed, 27 bytes of BEGIN line, 220 of body and 24 of END line without a line feed make
  // 272. The body is 162 DER bytes as 216 base64 characters, broken into four lines that each end
  // in a line feed.
  EXPECT_EQ(kDevelopmentPublicKey.size(), 272u);
  EXPECT_EQ(kDevelopmentPublicKey.front(), '\n');
  EXPECT_NE(kDevelopmentPublicKey.back(), '\n');
  EXPECT_TRUE(kDevelopmentPublicKey.ends_with("-----END PUBLIC KEY-----"));
}

TEST(DevelopmentPublicKey, IsTheFixtureKeyWithA1024BitModulus) {
  // The fixture file ends in a line feed and has none before the block.
  std::string file = readWholeFile(kPublicKeyPath);
  ASSERT_FALSE(file.empty());
  // Drops the file's final line feed, since the compiled-in text ends right after the END line.
  // The assertion above keeps pop_back from running on an empty string, which would be undefined.
  file.pop_back();
  EXPECT_EQ(kDevelopmentPublicKey, "\n" + file);

  const Pkey key = developmentPublicKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  EXPECT_EQ(spkiDer(key.get()).size(), 162u);
}

// --- encryption round trips ----------------------------------------------------------

struct RoundTripCase {
  const char* name;
  std::string password;

  // GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
  // struct's raw bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(EncryptRoundTrip, GivesOneCiphertextBlockThatDecryptsToThePassword) {
  const std::string& password = GetParam().password;
  auto [text, err] = EncryptPasswordOrError(password, kDevelopmentPublicKey);
  ASSERT_FALSE(err) << err.message();
  // A 1024-bit modulus gives 128 ciphertext bytes. They fill 42 groups of three with two bytes
  // left over, so base64 needs 43 * 4 = 172 characters, the last of them a single "=".
  EXPECT_EQ(text.size(), 172u);
  EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789+/="),
            std::string::npos);
  EXPECT_EQ(decodeBase64(text).size(), 128u);
  EXPECT_EQ(decryptPassword(text), password);
}

// PKCS #1 v1.5 padding takes at least 11 bytes of the 128-byte block, so 117 bytes is the longest
// password that fits. ArbitraryBytes passes its length of 9 explicitly, because a plain C string
// would end at the leading zero byte.
INSTANTIATE_TEST_SUITE_P(
    Passwords, EncryptRoundTrip,
    ::testing::Values(RoundTripCase{"Empty", ""}, RoundTripCase{"Short", "hunter2"},
                      RoundTripCase{"Longest", std::string(117, 'x')},
                      RoundTripCase{"LongestMultibyte", repeat("\xE2\x82\xAC", 39)},
                      RoundTripCase{"ArbitraryBytes", std::string("\0\x01\xFF pass\0", 9)}),
    [](const auto& info) { return std::string(info.param.name); });

// The padding holds random bytes, so equal passwords must give different texts that still decrypt
// alike. A test may therefore compare decrypted passwords, but not ciphertexts with a stored
// value.
TEST(EncryptPasswordOrError, PaddingIsFreshOnEveryCall) {
  auto [first, err1] = EncryptPasswordOrError("same password", kDevelopmentPublicKey);
  auto [second, err2] = EncryptPasswordOrError("same password", kDevelopmentPublicKey);
  ASSERT_FALSE(err1) << err1.message();
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_NE(first, second);
  EXPECT_EQ(decryptPassword(first), "same password");
  EXPECT_EQ(decryptPassword(second), "same password");
}

// Exponent 3 sits right at the limit: the failure cases below expect 1 and 2 to be refused as
// below 3. The key pair is new, so the result is checked by its length instead of being decrypted.
TEST(EncryptPasswordOrError, TheSmallestSoundExponentServes) {
  const Pkey key = generateWithExponent(3);
  ASSERT_TRUE(key);
  auto [text, err] = EncryptPasswordOrError("pw", publicPem(key.get()));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(decodeBase64(text).size(), 128u);
}

TEST(EncryptPasswordOrError, CiphertextHasTheKeysModulusLength) {
  const Pkey key = generate("RSA", 2048);
  ASSERT_TRUE(key);
  auto [text, err] = EncryptPasswordOrError("pw", publicPem(key.get()));
  ASSERT_FALSE(err) << err.message();
  // 2048 bits are 256 bytes, so the output length must come from the key and not be fixed at 128.
  EXPECT_EQ(decodeBase64(text).size(), 256u);
}

// --- key texts that hold a usable RSA key --------------------------------------------

TEST(EncryptPasswordOrError, AcceptsTheKeyBlockWhereverItSitsAndWhateverItsLabel) {
  // Skips the leading line feed, so that each text below states its own surroundings.
  const std::string block(kDevelopmentPublicKey.substr(1));
  const Pkey key = developmentPublicKey();
  ASSERT_TRUE(key);
  const std::string foo = pemBlock("FOO", spkiDer(key.get()));
  // Confirms that the helper wrote the odd label; otherwise the last text would not test what it
  // is there for.
  ASSERT_THAT(foo, StartsWith("-----BEGIN FOO-----\n"));
  const std::vector<std::string> texts = {
      block,                                         // no leading line feed
      "\n" + block + "\n",                           // trailing line feed
      "\n" + block + "\ntrailing text, not PEM\n",   // trailing text
      "\n" + block + "\n-----BEGIN GARBAGE-----\n",  // a broken second block is never read
      foo,
  };
  for (const std::string& text : texts) {
    auto [cipher, err] = EncryptPasswordOrError("pw", text);
    ASSERT_FALSE(err) << err.message() << " for key text:\n" << text;
    EXPECT_EQ(decryptPassword(cipher), "pw");
  }
}

TEST(EncryptPasswordOrError, LeavesNoOpensslErrorsBehindAndIgnoresStaleOnes) {
  // OpenSSL's error queue belongs to the thread and outlives calls. Without this entry, code that
  // took the oldest error as its own cause would still pass.
  ERR_raise(ERR_LIB_USER, 1);  // a stale entry from someone else
  auto [cipher, err] = EncryptPasswordOrError(std::string(118, 'x'), kDevelopmentPublicKey);
  EXPECT_EQ(err.message(), std::string(kTooLong) + "data too large for key size");
  // An empty queue shows that both the stale entry and the one from the failed encryption are
  // gone.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// --- failures --------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string password;
  std::string key;
  std::string message;  // the whole message, or its start when prefixOnly
  bool prefixOnly = false;
  ErrorKind kind = ErrorKind::InvalidArgument;

  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EncryptFailure, ReportsTheCause) {
  const FailureCase& c = GetParam();
  auto [text, err] = EncryptPasswordOrError(c.password, c.key);
  ASSERT_TRUE(err);
  EXPECT_TRUE(text.empty());
  if (c.prefixOnly) {
    EXPECT_THAT(err.message(), StartsWith(c.message));
    // A bare prefix would satisfy StartsWith, so the length check asks for some cause after it.
    // The wording of that cause is left open.
    EXPECT_GT(err.message().size(), c.message.size()) << "no cause after the prefix";
  } else {
    EXPECT_EQ(err.message(), c.message);
  }
  EXPECT_EQ(err.message().find('\n'), std::string::npos);
  EXPECT_EQ(err.kind(), c.kind) << ErrorKindName(err.kind());
}

// GoogleTest calls this while registering the parameterized tests, so the keys are generated even
// when a filter leaves these cases out.
std::vector<FailureCase> failureCases() {
  const std::string kPemError = "failed to parse PEM block containing the public key";
  const std::string kDerError = "failed to parse DER encoded public key: ";
  const std::string kDevKey(kDevelopmentPublicKey);
  // SEQUENCE { SEQUENCE { OID 1.2.3.4 }, BIT STRING 01 02 }: an SPKI of an unknown algorithm.
  const std::vector<unsigned char> unknownAlgorithm = {0x30, 0x0C, 0x30, 0x05, 0x06, 0x03, 0x2A,
                                                       0x03, 0x04, 0x03, 0x03, 0x00, 0x01, 0x02};
  const Pkey dev = developmentPublicKey();
  std::vector<unsigned char> withTrailingByte = spkiDer(dev.get());
  // The key itself stays complete and valid; one extra byte follows it, so a parser that stops at
  // the end of the structure must still notice the rest.
  withTrailingByte.push_back(0);
  const Pkey ec = generate("EC");
  const Pkey ed25519 = generate("ED25519");
  const Pkey rsaPss = generate("RSA-PSS", 1024);
  // 1024 and 1023 bits: the top hexadecimal digit holds four bits or three.
  const std::string modulus1024 = "C" + std::string(254, '0') + "1";
  // Each modulus has 256 hexadecimal digits. A leading C is binary 1100, so all 1024 bits count; a
  // leading 4 is 0100, which loses one and gives 1023.
  const std::string modulus1023 = "4" + std::string(254, '0') + "1";
  const Pkey rsa512 = generate("RSA", 512);

  // Exponents and moduli are hexadecimal: "10000" is 65536, hence even, and "10001" is 65537. The
  // 260 F digits make an exponent of 1040 bits, larger than the modulus. Forty euro signs are 120
  // bytes, over the limit of 117 although they are only 40 characters.
  return {
      {"TooLongByOne", std::string(118, 'x'), kDevKey,
       std::string(kTooLong) + "data too large for key size"},
      {"TooLongInUtf8Bytes", repeat("\xE2\x82\xAC", 40), kDevKey,
       std::string(kTooLong) + "data too large for key size"},
      {"ExponentRefused", "pw", rsaPublicKeyPem(modulus1024, std::string(260, 'F')),
       std::string(kTooLong) + "bad e value"},
      {"ExponentOne", "pw", rsaPublicKeyPem(modulus1024, "1"),
       std::string(kTooLong) + "public exponent is below 3"},
      {"ExponentTwo", "pw", rsaPublicKeyPem(modulus1024, "2"),
       std::string(kTooLong) + "public exponent is below 3"},
      {"ExponentEven", "pw", rsaPublicKeyPem(modulus1024, "10000"),
       std::string(kTooLong) + "public exponent is even"},
      {"Modulus512Bits", "pw", publicPem(rsa512.get()),
       std::string(kTooLong) + "modulus of 512 bits is shorter than 1024 bits"},
      {"Modulus1023Bits", "pw", rsaPublicKeyPem(modulus1023, "10001"),
       std::string(kTooLong) + "modulus of 1023 bits is shorter than 1024 bits"},
      {"EmptyKeyText", "pw", "", kPemError},
      {"NoPemBlock", "pw", "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC6", kPemError},
      {"NoEndLine", "pw", "\n-----BEGIN PUBLIC KEY-----\nMIGfMA0GCSqG\n", kPemError},
      {"MismatchedEndLine", "pw", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END FOO-----\n",
       kPemError},
      {"BadBase64", "pw", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n",
       kPemError},
      {"EmptyBlock", "pw", pemBlock("PUBLIC KEY", {}), kPemError},  // a block needs a body
      {"GarbageDer", "pw", pemBlock("PUBLIC KEY", {1, 2, 3, 4, 5}), kDerError + "wrong tag"},
      {"UnknownAlgorithm", "pw", pemBlock("PUBLIC KEY", unknownAlgorithm), kDerError, true},
      {"TrailingDer", "pw", pemBlock("PUBLIC KEY", withTrailingByte),
       kDerError + "trailing data after the SubjectPublicKeyInfo"},
      {"EllipticCurveKey", "pw", publicPem(ec.get()), "public key is not an RSA key: found EC"},
      {"Ed25519Key", "pw", publicPem(ed25519.get()), "public key is not an RSA key: found ED25519"},
      {"RsaPssKey", "pw", publicPem(rsaPss.get()), "public key is not an RSA key: found RSA-PSS"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptFailure, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the configured key and the fatal stop ------------------------------------------

class ServiceKey : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a key set by one test cannot leak into the next.
  void TearDown() override { SetServicePublicKey(std::string(kDevelopmentPublicKey)); }
};

TEST_F(ServiceKey, DefaultsToTheDevelopmentKey) {
  EXPECT_EQ(ServicePublicKey(), kDevelopmentPublicKey);
  EXPECT_EQ(decryptPassword(encryptPassword("secret")), "secret");
}

// Goes to a larger key and back, so a parsed key kept from an earlier call would show up as a
// wrong length or a failed decryption.
TEST_F(ServiceKey, IsReadAnewOnEveryCall) {
  const Pkey other = generate("RSA", 2048);
  ASSERT_TRUE(other);
  SetServicePublicKey(publicPem(other.get()));
  // 256 bytes need 86 groups of three, the last one padded, and 86 * 4 = 344 characters.
  EXPECT_EQ(encryptPassword("secret").size(), 344u);  // 256 ciphertext bytes
  SetServicePublicKey(std::string(kDevelopmentPublicKey));
  EXPECT_EQ(decryptPassword(encryptPassword("secret")), "secret");
}

using ServiceKeyDeathTest = ServiceKey;

// The DeathTest suffix makes GoogleTest run this suite ahead of ordinary ones. The alias gives it
// the same fixture under that name.
TEST_F(ServiceKeyDeathTest, BadKeyStopsWithTheMessageOnStandardError) {
  // In this style the child process starts the test binary afresh and runs just this test up to
  // the statement, instead of carrying on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so the key it sets never reaches the parent. The pattern is
  // anchored at both ends: standard error must hold the message and one line feed, with nothing
  // before or after.
  EXPECT_EXIT(
      {
        SetServicePublicKey("no key here");
        encryptPassword("secret");
      },
      ::testing::ExitedWithCode(1), "^failed to parse PEM block containing the public key\n$");
  EXPECT_EXIT(
      {
        SetServicePublicKey(publicPem(generate("ED25519").get()));
        encryptPassword("secret");
      },
      ::testing::ExitedWithCode(1), "^public key is not an RSA key: found ED25519\n$");
  // Here the key parses and is RSA, so the stop comes from the encryption step and carries that
  // step's prefix.
  EXPECT_EXIT(
      {
        SetServicePublicKey(rsaPublicKeyPem("C" + std::string(254, '0') + "1", "1"));
        encryptPassword("secret");
      },
      ::testing::ExitedWithCode(1),
      "^failed to encrypt the password with PKCS1v15public exponent is below 3\n$");
}

// Uses the default key, so the password alone causes the stop: 118 bytes is one more than fits.
TEST_F(ServiceKeyDeathTest, OverlongPasswordStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(encryptPassword(std::string(118, 'x')), ::testing::ExitedWithCode(1),
              "^failed to encrypt the password with PKCS1v15data too large for key size\n$");
}

// --- reading a key file -------------------------------------------------------------

TEST(ReadPublicKeyFile, ReturnsTheFileTextUnchanged) {
  auto [text, err] = ReadPublicKeyFile(kPublicKeyPath);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(text, readWholeFile(kPublicKeyPath));
  // The text goes in as read, with its final line feed, so a caller need not trim a key file
  // before using it.
  auto [cipher, encErr] = EncryptPasswordOrError("pw", text);
  ASSERT_FALSE(encErr) << encErr.message();
  EXPECT_EQ(decryptPassword(cipher), "pw");
}

TEST(ReadPublicKeyFile, NamesThePathAndTheReason) {
  const std::string missing = NIMBREL_SOURCE_DIR "/sandbox/keys/no-such-key.pem";
  EXPECT_EQ(ReadPublicKeyFile(missing).error.message(),
            "cannot read public key file " + missing + ": No such file or directory");
  // A directory exists and on Linux can even be opened for reading; it is reading from it that
  // fails. The error must therefore cover more than a failed open.
  const std::string directory = NIMBREL_SOURCE_DIR "/sandbox/keys";
  EXPECT_EQ(ReadPublicKeyFile(directory).error.message(),
            "cannot read public key file " + directory + ": Is a directory");
}

}  // namespace
}  // namespace nimbrel
