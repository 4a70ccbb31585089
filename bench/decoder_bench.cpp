// Decoding a large data member of login records three ways over the same bytes: the bare
// token reader reading every token (the floor), the response decoder filling the records,
// and a general JSON library building its tree and copying the values into the same
// records. The ratios at the end compare the decoder's throughput with the other two.
//
// Each decoding fills a fresh record, as a caller's operation does. Releasing that record
// afterwards is the caller's business, not the decoding's, so it happens with the clock
// stopped; the library's tree, a by-product of its way of decoding, is released on the clock.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include "bench/figure_reporter.h"

#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/json/reader.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/nimbrel.h"

namespace {

namespace gql = nimbrel::graphql;
using User = nimbrel::UserLoginMutation::User;

struct UserList {
  std::vector<User> Users;
  NIMBREL_RECORD(UserList, NIMBREL_FIELD(Users))
};

constexpr int kUsers = 10000;

// A data member as the service would send it: compact, camel-case keys, the id under
// "_id", long tokens and agent strings, a few names outside ASCII.
std::string makeInput() {
  std::string out = R"({"users":[)";
  char id[32];
  for (int i = 0; i < kUsers; ++i) {
    std::snprintf(id, sizeof id, "%08x%016llx", 0x5f3a0000 + i,
                  0x9e3779b97f4a7c15ULL * static_cast<unsigned long long>(i + 1));
    const std::string n = std::to_string(i);
    if (i > 0) out += ',';
    out += R"({"_id":")" + std::string(id) + '"';
    out += R"(,"email":"user)" + n + R"(@example.com")";
    out += std::string(R"(,"emailVerified":)") + (i % 3 == 0 ? "true" : "false");
    out += R"(,"username":"user)" + n + '"';
    out += (i % 7 == 0 ? R"(,"nickname":"Zoë )" : R"(,"nickname":"Nick )") + n + '"';
    out += R"(,"company":"Example Company )" + std::to_string(i % 50) + '"';
    out += R"(,"photo":"https://cdn.example.com/avatars/)" + std::string(id) + R"(.png")";
    out += R"(,"browser":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) )"
           R"(Chrome/120.0.0.0 Safari/537.36")";
    out += R"(,"token":"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJkYXRhIjp7ImlkIjoi)" +
           std::string(id) + R"(IiwiY2xpZW50SWQiOiI1YzM0NGY1MiJ9LCJpYXQiOjE3MDAwMDAwMDB9.)" +
           R"(Xq3vA9kLm2pR7tY1uW4zB8cD6eF0gH5jK2lN9oP3qS")";
    out += R"(,"tokenExpiredAt":"2024-06-01T12:00:00.000Z")";
    out += R"(,"loginsCount":)" + std::to_string(i * 37 % 100000);
    out += R"(,"lastLogin":"2024-05-17T08:31:)" + std::to_string(10 + i % 50) + R"(.000Z")";
    out += R"(,"signedUp":"2021-11-03T19:04:22.000Z")";
    out += std::string(R"(,"blocked":)") + (i % 101 == 0 ? "true" : "false");
    out += R"(,"isDeleted":false})";
  }
  out += "]}";
  return out;
}

const std::string& input() {
  static const std::string text = makeInput();
  return text;
}

void copyFromTree(const nlohmann::json& doc, UserList& out) {
  const auto text = [](const nlohmann::json& e, const char* key, gql::String& to) {
    to.value = e.at(key).get_ref<const std::string&>();
  };
  for (const nlohmann::json& e : doc.at("users")) {
    User& u = out.Users.emplace_back();
    text(e, "_id", u.ID);
    text(e, "email", u.Email);
    u.EmailVerified.value = e.at("emailVerified").get<bool>();
    text(e, "username", u.Username);
    text(e, "nickname", u.Nickname);
    text(e, "company", u.Company);
    text(e, "photo", u.Photo);
    text(e, "browser", u.Browser);
    text(e, "token", u.Token);
    text(e, "tokenExpiredAt", u.TokenExpiredAt);
    u.LoginsCount.value = e.at("loginsCount").get<std::int32_t>();
    text(e, "lastLogin", u.LastLogin);
    text(e, "signedUp", u.SignedUp);
    u.Blocked.value = e.at("blocked").get<bool>();
    u.IsDeleted.value = e.at("isDeleted").get<bool>();
  }
}

bool sameUsers(const User& a, const User& b) {
  return a.ID == b.ID && a.Email == b.Email && a.EmailVerified == b.EmailVerified &&
         a.Username == b.Username && a.Nickname == b.Nickname && a.Company == b.Company &&
         a.Photo == b.Photo && a.Browser == b.Browser && a.Token == b.Token &&
         a.TokenExpiredAt == b.TokenExpiredAt && a.LoginsCount == b.LoginsCount &&
         a.LastLogin == b.LastLogin && a.SignedUp == b.SignedUp && a.Blocked == b.Blocked &&
         a.IsDeleted == b.IsDeleted;
}

// The decoder and the tree copy must agree before their speeds mean anything.
bool decodersAgree() {
  UserList viaDecoder;
  if (nimbrel::Error err = gql::jsonutil::UnmarshalGraphQL(input(), gql::ref(viaDecoder))) {
    std::fprintf(stderr, "decoder failed: %s\n", err.message().c_str());
    return false;
  }
  UserList viaTree;
  copyFromTree(nlohmann::json::parse(input()), viaTree);
  if (viaDecoder.Users.size() != kUsers || viaTree.Users.size() != kUsers) return false;
  for (int i = 0; i < kUsers; ++i) {
    if (!sameUsers(viaDecoder.Users[i], viaTree.Users[i])) {
      std::fprintf(stderr, "records differ at user %d\n", i);
      return false;
    }
  }
  return true;
}

void TokenReader(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    nimbrel::json::TokenReader reader(text);
    std::size_t tokens = 0;
    for (;;) {
      auto [tok, err] = reader.next();
      if (err || tok.kind == nimbrel::json::TokenKind::End) break;
      benchmark::DoNotOptimize(tok.text.data());
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Decoder(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    UserList out;
    nimbrel::Error err = gql::jsonutil::UnmarshalGraphQL(text, gql::ref(out));
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.Users.data());
    state.PauseTiming();
    out = UserList();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void TreeAndCopy(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    UserList out;
    copyFromTree(nlohmann::json::parse(text), out);
    benchmark::DoNotOptimize(out.Users.data());
    state.PauseTiming();
    out = UserList();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(TokenReader)->Unit(benchmark::kMillisecond);
BENCHMARK(Decoder)->Unit(benchmark::kMillisecond);
BENCHMARK(TreeAndCopy)->Unit(benchmark::kMillisecond);

// The throughputs, and the two ratios against their goals.
void summary(const FigureReporter::Figures& rates) {
  std::printf("input: %d records, %.2f MB\n", kUsers, static_cast<double>(input().size()) / 1e6);
  for (const auto& [name, rate] : rates) {
    std::printf("%-12s %8.1f MB/s (10^6 bytes)\n", name.c_str(), rate / 1e6);
  }
  const auto ratio = [&](const char* label, const char* top, const char* bottom, double goal) {
    const auto t = rates.find(top);
    const auto b = rates.find(bottom);
    if (t == rates.end() || b == rates.end() || b->second <= 0) return;
    const double r = t->second / b->second;
    std::printf("%-22s = %.2f (goal >= %.1f: %s)\n", label, r, goal, r >= goal ? "met" : "missed");
  };
  ratio("Decoder / TokenReader", "Decoder", "TokenReader", 0.5);
  ratio("Decoder / TreeAndCopy", "Decoder", "TreeAndCopy", 2.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!decodersAgree()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter("bytes_per_second", summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
