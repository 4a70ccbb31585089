// Decoding responses into records, side by side with a SIMD JSON library's on-demand API
// filling the same records from the same bytes, on two bodies: a large list of login
// records and the service's login answer. Each is decoded three ways: the whole body as an
// exchange decodes it (the envelope, and the decoder on its data member as it is met), the
// data member alone, and the data member again into the record filled before. Beside them: the bare
// token reader over the large data member and the same records made with no JSON read (together,
// the decoder's floor), a general JSON library building its tree and copying out, and the decoder's
// cost per field of a wide record and per level of a chain of distinct nested record types, and a
// list of union members decoded by their
// __typename beside the same bytes into one plain record. The ratios at the end are the
// goals', then the union's.
//
// Each decoding but the last way fills a fresh record, as a caller's operation does. Releasing that
// record afterwards is the caller's business, not the decoding's, so it happens with the clock
// stopped; a library's tree or parser state, a by-product of its way of decoding, is made
// and released on the clock. The SIMD library is handed its input already padded, as it
// needs it; it is used here only.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "bench/figure_reporter.h"
#include "bench/shapes.h"

#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/one_of.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/json/reader.h"
#include "nimbrel/nimbrel.h"

namespace {

namespace gql = nimbrel::graphql;
namespace od = simdjson::ondemand;
using User = nimbrel::UserLoginMutation::User;
using Login = nimbrel::UserLoginMutation;

struct UserList {
  std::vector<User> Users;
  NIMBREL_RECORD(UserList, NIMBREL_FIELD(Users))
};

constexpr int kUsers = 10000;

// One user record as the service would send it: compact, camel-case keys, the id under
// "_id", long tokens and agent strings, a few names outside ASCII.
std::string userJson(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "%08x%016llx", 0x5f3a0000 + i,
                0x9e3779b97f4a7c15ULL * static_cast<unsigned long long>(i + 1));
  const std::string n = std::to_string(i);
  std::string out = R"({"_id":")" + std::string(id) + '"';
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
  return out;
}

// The four texts, and the same bytes padded for the SIMD library.
struct Body {
  std::string whole;  // {"data":...}
  std::string_view data;
  simdjson::padded_string paddedWhole;
  simdjson::padded_string paddedData;

  explicit Body(const std::string& dataText) : whole(R"({"data":)" + dataText + "}") {
    data = std::string_view(whole).substr(8, dataText.size());
    paddedWhole = simdjson::padded_string(whole);
    paddedData = simdjson::padded_string(data);
  }
};

const Body& listBody() {
  static const Body body([] {
    std::string out = R"({"users":[)";
    for (int i = 0; i < kUsers; ++i) {
      if (i > 0) out += ',';
      out += userJson(i);
    }
    return out + "]}";
  }());
  return body;
}

// The login answer: one record, in the size the service sends it.
const Body& loginBody() {
  static const Body body(R"({"login":)" + userJson(7) + "}");
  return body;
}

// ---- The same records filled by the SIMD library ----

void text(od::object& o, std::string_view key, gql::String& to) {
  to.value.assign(std::string_view(o[key].get_string()));
}

void fillUser(od::object o, User& u) {
  text(o, "_id", u.ID);
  text(o, "email", u.Email);
  u.EmailVerified.value = o["emailVerified"].get_bool();
  text(o, "username", u.Username);
  text(o, "nickname", u.Nickname);
  text(o, "company", u.Company);
  text(o, "photo", u.Photo);
  text(o, "browser", u.Browser);
  text(o, "token", u.Token);
  text(o, "tokenExpiredAt", u.TokenExpiredAt);
  u.LoginsCount.value = static_cast<std::int32_t>(std::int64_t(o["loginsCount"].get_int64()));
  text(o, "lastLogin", u.LastLogin);
  text(o, "signedUp", u.SignedUp);
  u.Blocked.value = o["blocked"].get_bool();
  u.IsDeleted.value = o["isDeleted"].get_bool();
}

void fillList(od::object data, UserList& out) {
  for (od::object user : data["users"].get_array()) fillUser(user, out.Users.emplace_back());
}

void fillLogin(od::object data, Login& out) { fillUser(data["login"].get_object(), out.Login); }

// Into a list filled before: each element overwritten where there is one, the rest
// appended, the surplus dropped.
void fillListAgain(od::object data, UserList& out) {
  std::size_t n = 0;
  for (od::object user : data["users"].get_array()) {
    fillUser(user, n < out.Users.size() ? out.Users[n] : out.Users.emplace_back());
    ++n;
  }
  out.Users.resize(n);
}

// The data member of a whole body; the library reads "errors" only when it is there.
od::object dataOf(od::document& doc) { return {doc["data"].get_object()}; }

// ---- The project's paths ----

// What an exchange does with a received body once the status is 200.
template <class Record>
nimbrel::Error exchangeDecode(std::string_view body, Record& out) {
  gql::response envelope;
  nimbrel::Error decoded;
  if (nimbrel::Error e = gql::decodeResponse(body, envelope, gql::ref(out), decoded)) return e;
  if (decoded) return decoded;
  return gql::asError(std::move(envelope.Errors));
}

bool sameUsers(const User& a, const User& b) {
  return a.ID == b.ID && a.Email == b.Email && a.EmailVerified == b.EmailVerified &&
         a.Username == b.Username && a.Nickname == b.Nickname && a.Company == b.Company &&
         a.Photo == b.Photo && a.Browser == b.Browser && a.Token == b.Token &&
         a.TokenExpiredAt == b.TokenExpiredAt && a.LoginsCount == b.LoginsCount &&
         a.LastLogin == b.LastLogin && a.SignedUp == b.SignedUp && a.Blocked == b.Blocked &&
         a.IsDeleted == b.IsDeleted;
}

// Every way must fill the same records before their speeds mean anything.
bool decodersAgree() {
  UserList viaExchange;
  UserList viaSimd;
  if (nimbrel::Error err = exchangeDecode(listBody().whole, viaExchange)) {
    std::fprintf(stderr, "decoder failed: %s\n", err.message().c_str());
    return false;
  }
  od::parser parser;
  od::document doc = parser.iterate(listBody().paddedWhole);
  fillList(dataOf(doc), viaSimd);
  if (viaExchange.Users.size() != kUsers || viaSimd.Users.size() != kUsers) return false;
  for (int i = 0; i < kUsers; ++i) {
    if (!sameUsers(viaExchange.Users[i], viaSimd.Users[i])) {
      std::fprintf(stderr, "records differ at user %d\n", i);
      return false;
    }
  }
  Login a;
  Login b;
  if (exchangeDecode(loginBody().whole, a)) return false;
  od::document loginDoc = parser.iterate(loginBody().paddedWhole);
  fillLogin(dataOf(loginDoc), b);
  return sameUsers(a.Login, b.Login) && !a.Login.ID.value.empty();
}

// Runs `decode` into a fresh record per iteration, releasing it off the clock.
template <class Record, class F>
void decodeEach(benchmark::State& state, std::size_t bytes, F decode) {
  for (auto _ : state) {
    auto out = std::make_unique<Record>();
    decode(*out);
    benchmark::DoNotOptimize(out.get());
    state.PauseTiming();
    out.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// A small record is cheaper to release than the clock's pause: it is released on it.
template <class Record, class F>
void decodeEachSmall(benchmark::State& state, std::size_t bytes, F decode) {
  for (auto _ : state) {
    Record out;
    decode(out);
    benchmark::DoNotOptimize(&out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void check(const nimbrel::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

void ListExchange(benchmark::State& state) {
  decodeEach<UserList>(state, listBody().whole.size(),
                       [](UserList& out) { check(exchangeDecode(listBody().whole, out)); });
}

void ListSimdWhole(benchmark::State& state) {
  od::parser parser;
  decodeEach<UserList>(state, listBody().whole.size(), [&](UserList& out) {
    od::document doc = parser.iterate(listBody().paddedWhole);
    fillList(dataOf(doc), out);
  });
}

void ListDecoder(benchmark::State& state) {
  decodeEach<UserList>(state, listBody().data.size(), [](UserList& out) {
    check(gql::jsonutil::UnmarshalGraphQL(listBody().data, gql::ref(out)));
  });
}

void ListSimdData(benchmark::State& state) {
  od::parser parser;
  decodeEach<UserList>(state, listBody().data.size(), [&](UserList& out) {
    od::document doc = parser.iterate(listBody().paddedData);
    fillList(doc.get_object(), out);
  });
}

// The same record decoded again and again, as a caller that keeps it between operations
// does: its strings and lists keep the room the last decoding gave them.
template <class Record, class F>
void decodeAgain(benchmark::State& state, std::size_t bytes, F decode) {
  Record out;
  decode(out);
  for (auto _ : state) {
    decode(out);
    benchmark::DoNotOptimize(&out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void ListDecoderAgain(benchmark::State& state) {
  decodeAgain<UserList>(state, listBody().data.size(), [](UserList& out) {
    check(gql::jsonutil::UnmarshalGraphQL(listBody().data, gql::ref(out)));
  });
}

void ListSimdDataAgain(benchmark::State& state) {
  od::parser parser;
  decodeAgain<UserList>(state, listBody().data.size(), [&](UserList& out) {
    od::document doc = parser.iterate(listBody().paddedData);
    fillListAgain(doc.get_object(), out);
  });
}

void ListTokenReader(benchmark::State& state) {
  const std::string_view text = listBody().data;
  for ([[maybe_unused]] auto _ : state) {
    nimbrel::json::TokenReader reader(text);
    nimbrel::json::Token tok;
    std::size_t tokens = 0;
    while (reader.next(tok) && tok.kind != nimbrel::json::TokenKind::End) {
      benchmark::DoNotOptimize(tok.text.data());
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// No JSON read at all: the same records copied from ones already made, each text allocated
// and copied as a decoder does. Every decoder pays these stores on top of finding the
// values, so the reader's time plus this one bounds how close it can come to the reader.
void ListStoresOnly(benchmark::State& state) {
  static const UserList source = [] {
    UserList out;
    check(gql::jsonutil::UnmarshalGraphQL(listBody().data, gql::ref(out)));
    return out;
  }();
  decodeEach<UserList>(state, listBody().data.size(), [](UserList& out) {
    for (const User& from : source.Users) out.Users.push_back(from);
  });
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

void ListTreeAndCopy(benchmark::State& state) {
  decodeEach<UserList>(state, listBody().data.size(), [](UserList& out) {
    copyFromTree(nlohmann::json::parse(listBody().data), out);
  });
}

void LoginExchange(benchmark::State& state) {
  decodeEachSmall<Login>(state, loginBody().whole.size(),
                         [](Login& out) { check(exchangeDecode(loginBody().whole, out)); });
}

void LoginSimdWhole(benchmark::State& state) {
  od::parser parser;
  decodeEachSmall<Login>(state, loginBody().whole.size(), [&](Login& out) {
    od::document doc = parser.iterate(loginBody().paddedWhole);
    fillLogin(dataOf(doc), out);
  });
}

void LoginDecoder(benchmark::State& state) {
  decodeEachSmall<Login>(state, loginBody().data.size(), [](Login& out) {
    check(gql::jsonutil::UnmarshalGraphQL(loginBody().data, gql::ref(out)));
  });
}

void LoginSimdData(benchmark::State& state) {
  od::parser parser;
  decodeEachSmall<Login>(state, loginBody().data.size(), [&](Login& out) {
    od::document doc = parser.iterate(loginBody().paddedData);
    fillLogin(doc.get_object(), out);
  });
}

void LoginDecoderAgain(benchmark::State& state) {
  decodeAgain<Login>(state, loginBody().data.size(), [](Login& out) {
    check(gql::jsonutil::UnmarshalGraphQL(loginBody().data, gql::ref(out)));
  });
}

void LoginSimdDataAgain(benchmark::State& state) {
  od::parser parser;
  decodeAgain<Login>(state, loginBody().data.size(), [&](Login& out) {
    od::document doc = parser.iterate(loginBody().paddedData);
    fillLogin(doc.get_object(), out);
  });
}

// On a busy machine the fastest of the repetitions is the truest figure of each: the
// ratios take each rate at its best.
BENCHMARK(ListExchange)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListSimdWhole)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListDecoder)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListSimdData)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListTokenReader)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListStoresOnly)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListTreeAndCopy)->Unit(benchmark::kMillisecond)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(LoginExchange)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(LoginSimdWhole)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(LoginDecoder)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(LoginSimdData)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListDecoderAgain)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("best_rate", bestRate);
BENCHMARK(ListSimdDataAgain)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("best_rate", bestRate);
BENCHMARK(LoginDecoderAgain)->ComputeStatistics("best_rate", bestRate);
BENCHMARK(LoginSimdDataAgain)->ComputeStatistics("best_rate", bestRate);

// ---- Unions ----

// A search answer of issues and pull requests, decoded into a OneOf of the two and, as the
// baseline, into one record with the fields of both; its __typename first, where the
// document asks for it, or last.
struct Issue {
  gql::String Title;
  gql::Int Number;
  gql::String Url;
  gql::String State;
  NIMBREL_RECORD(Issue, NIMBREL_FIELD(Title), NIMBREL_FIELD(Number), NIMBREL_FIELD(Url),
                 NIMBREL_FIELD(State))
};
struct PullRequest {
  gql::String Title;
  gql::Int Number;
  gql::String Url;
  gql::Boolean Merged;
  NIMBREL_RECORD(PullRequest, NIMBREL_FIELD(Title), NIMBREL_FIELD(Number), NIMBREL_FIELD(Url),
                 NIMBREL_FIELD(Merged))
};
struct Row {
  gql::String TypeName;
  gql::String Title;
  gql::Int Number;
  gql::String Url;
  gql::String State;
  gql::Boolean Merged;
  NIMBREL_RECORD(Row, NIMBREL_FIELD(TypeName, "__typename"), NIMBREL_FIELD(Title),
                 NIMBREL_FIELD(Number), NIMBREL_FIELD(Url), NIMBREL_FIELD(State),
                 NIMBREL_FIELD(Merged))
};
struct UnionSearch {
  std::vector<gql::OneOf<Issue, PullRequest>> Items;
  NIMBREL_RECORD(UnionSearch, NIMBREL_FIELD(Items))
};
struct PlainSearch {
  std::vector<Row> Items;
  NIMBREL_RECORD(PlainSearch, NIMBREL_FIELD(Items))
};

constexpr int kItems = 10000;

std::string searchJson(bool typeNameFirst) {
  std::string out = R"({"items":[)";
  for (int i = 0; i < kItems; ++i) {
    const bool issue = i % 3 != 0;
    const std::string n = std::to_string(i + 1);
    const std::string typeName =
        std::string(R"("__typename":)") + (issue ? R"("Issue")" : R"("PullRequest")");
    if (i > 0) out += ',';
    out += '{';
    if (typeNameFirst) {
      out += typeName;
      out += ',';
    }
    out += R"("title":"Decoder drops the last field of item )" + n + R"(","number":)" + n;
    out += R"(,"url":"https://example.com/project/)" + std::string(issue ? "issues/" : "pull/") +
           n + '"';
    out += issue ? R"(,"state":"OPEN")" : (i % 2 == 0 ? R"(,"merged":true)" : R"(,"merged":false)");
    if (!typeNameFirst) out += ',' + typeName;
    out += '}';
  }
  return out + "]}";
}

const std::string& searchFirst() {
  static const std::string text = searchJson(true);
  return text;
}
const std::string& searchLast() {
  static const std::string text = searchJson(false);
  return text;
}

// The three decodings fill the same records.
bool searchesAgree() {
  PlainSearch plain;
  UnionSearch first;
  UnionSearch last;
  check(gql::jsonutil::UnmarshalGraphQL(searchFirst(), gql::ref(plain)));
  check(gql::jsonutil::UnmarshalGraphQL(searchFirst(), gql::ref(first)));
  check(gql::jsonutil::UnmarshalGraphQL(searchLast(), gql::ref(last)));
  if (plain.Items.size() != kItems || first.Items.size() != kItems || last.Items.size() != kItems)
    return false;
  for (int i = 0; i < kItems; ++i) {
    const Row& r = plain.Items[i];
    for (const auto* item : {&first.Items[i], &last.Items[i]}) {
      const auto* issue = item->as<Issue>();
      const auto* pull = item->as<PullRequest>();
      const bool same =
          r.TypeName.value == "Issue"
              ? issue != nullptr && issue->Title == r.Title && issue->Number == r.Number &&
                    issue->Url == r.Url && issue->State == r.State
              : pull != nullptr && pull->Title == r.Title && pull->Number == r.Number &&
                    pull->Url == r.Url && pull->Merged == r.Merged;
      if (!same) {
        std::fprintf(stderr, "search records differ at item %d\n", i);
        return false;
      }
    }
  }
  return true;
}

void UnionPlainRecord(benchmark::State& state) {
  decodeEach<PlainSearch>(state, searchFirst().size(), [](PlainSearch& out) {
    check(gql::jsonutil::UnmarshalGraphQL(searchFirst(), gql::ref(out)));
  });
}

void UnionTypeNameFirst(benchmark::State& state) {
  decodeEach<UnionSearch>(state, searchFirst().size(), [](UnionSearch& out) {
    check(gql::jsonutil::UnmarshalGraphQL(searchFirst(), gql::ref(out)));
  });
}

void UnionTypeNameLast(benchmark::State& state) {
  decodeEach<UnionSearch>(state, searchLast().size(), [](UnionSearch& out) {
    check(gql::jsonutil::UnmarshalGraphQL(searchLast(), gql::ref(out)));
  });
}

BENCHMARK(UnionPlainRecord)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("best_rate", bestRate);
BENCHMARK(UnionTypeNameFirst)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("best_rate", bestRate);
BENCHMARK(UnionTypeNameLast)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("best_rate", bestRate);

// ---- Width and depth ----

using namespace nimbrel::bench;

void fillCells(benchmark::State& state, const gql::TypeInfo& type, const std::string& json,
               std::size_t cells, std::size_t items) {
  std::vector<gql::Int> storage(cells);
  for ([[maybe_unused]] auto _ : state) {
    check(gql::jsonutil::UnmarshalInto(json, gql::ValueRef(type, storage.data())));
    benchmark::DoNotOptimize(storage.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void registerShapes() {
  for (const std::size_t width : {kNarrowest, kWidest}) {
    benchmark::RegisterBenchmark(
        ("Width" + std::to_string(width)).c_str(),
        [wide = std::make_shared<const WideRecord>(width)](benchmark::State& state) {
          fillCells(state, wide->type, wide->json, wide->fields.size(), wide->fields.size());
        })
        ->ComputeStatistics("best_rate", bestRate);
  }
  for (const std::size_t depth : {kShallowest, kDeepest}) {
    benchmark::RegisterBenchmark(("Depth" + std::to_string(depth)).c_str(),
                                 [depth](benchmark::State& state) {
                                   const std::string json = chainJson(depth);
                                   fillCells(state, Chain::get().types[kDeepest - depth], json,
                                             depth, depth);
                                 })
        ->ComputeStatistics("best_rate", bestRate);
  }
}

// ---- The ratios ----

void summary(const FigureReporter::Figures& rates) {
  std::printf("bodies: %d records in %.2f MB (data member %.2f MB); login %zu bytes (data %zu)\n",
              kUsers, static_cast<double>(listBody().whole.size()) / 1e6,
              static_cast<double>(listBody().data.size()) / 1e6, loginBody().whole.size(),
              loginBody().data.size());
  const auto rate = [&](const char* name) {
    const auto r = rates.find(name);
    return r == rates.end() ? 0.0 : r->second;
  };
  // How many times the time of `slow` is that of `fast`, on the same work.
  const auto times = [&](const char* label, const char* slow, const char* fast, double goal) {
    const double s = rate(slow);
    const double f = rate(fast);
    if (s <= 0 || f <= 0) return;
    const double r = f / s;
    std::printf("%-44s = %5.2fx (goal <= %.1fx: %s)\n", label, r, goal,
                r <= goal ? "met" : "missed");
  };
  const auto atLeast = [&](const char* label, const char* top, const char* bottom, double goal) {
    const double t = rate(top);
    const double b = rate(bottom);
    if (t <= 0 || b <= 0) return;
    const double r = t / b;
    std::printf("%-44s = %5.2f  (goal >= %.1f: %s)\n", label, r, goal,
                r >= goal ? "met" : "missed");
  };
  times("list, whole body: exchange time / simdjson", "ListExchange", "ListSimdWhole", 1.3);
  times("login, whole body: exchange time / simdjson", "LoginExchange", "LoginSimdWhole", 1.3);
  times("list, data member: decoder time / simdjson", "ListDecoder", "ListSimdData", 1.0);
  times("login, data member: decoder time / simdjson", "LoginDecoder", "LoginSimdData", 1.0);
  times("list, decoded again: decoder time / simdjson", "ListDecoderAgain", "ListSimdDataAgain",
        1.0);
  times("login, decoded again: decoder time / simdjson", "LoginDecoderAgain", "LoginSimdDataAgain",
        1.0);
  atLeast("list: decoder rate / token reader rate", "ListDecoder", "ListTokenReader", 0.6);
  // The ceiling of the ratio above for a decoder whose reading costs what the reader's does:
  // times are inverse rates over the same bytes.
  if (const double reader = rate("ListTokenReader"), stores = rate("ListStoresOnly");
      reader > 0 && stores > 0) {
    std::printf("%-44s = %5.2f\n", "list: reader time / (reader + record stores)",
                (1 / reader) / (1 / reader + 1 / stores));
  }
  atLeast("list: decoder rate / tree and copy rate", "ListDecoder", "ListTreeAndCopy", 1.0);
  times("per field: 10,000-field record / 10-field", "Width10000", "Width10", 2.0);
  times("per level: chain of 1,000 types / of 10", "Depth1000", "Depth10", 2.0);
  const auto ratio = [&](const char* label, const char* slow, const char* fast) {
    const double s = rate(slow);
    const double f = rate(fast);
    if (s > 0 && f > 0) std::printf("%-44s = %5.2fx\n", label, f / s);
  };
  ratio("union, __typename first: OneOf / one record", "UnionTypeNameFirst", "UnionPlainRecord");
  ratio("union: __typename last / first", "UnionTypeNameLast", "UnionTypeNameFirst");
}

int run(int argc, char** argv) {
  if (!decodersAgree() || !searchesAgree()) return 1;
  registerShapes();
  // Unless told otherwise: repetitions interleaved at random, so that every benchmark meets
  // the same moments of the machine, and only their aggregates shown.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=9";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  const bool told = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
    return std::string_view(a).starts_with("--benchmark_repetitions");
  });
  if (!told)
    args.insert(args.begin() + 1, {repetitions.data(), interleaving.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  FigureReporter reporter("bytes_per_second,items_per_second", summary, "best_rate");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace

// The SIMD library reports a malformed body by throwing.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decoder_bench: %s\n", e.what());
    return 1;
  }
}
