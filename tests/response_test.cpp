#include "nimbrel/graphql/response.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {
namespace {

// The raw data member is what the decoder gets: it must be the member's own bytes, from its
// first to its last character, whatever spacing and escapes they hold.
TEST(DecodeResponse, DataIsTheMembersBytesExactly) {
  struct Case {
    std::string_view body;
    std::string_view data;
  };
  const Case kCases[] = {
      {R"({"data":{"viewer":{"login":"ann"}}})", R"({"viewer":{"login":"ann"}})"},
      {"{ \"data\" :\t{ \"a\" : [ 1 , 2 ] ,\n \"b\" : \"x y\" }  ,\"errors\":null}",
       "{ \"a\" : [ 1 , 2 ] ,\n \"b\" : \"x y\" }"},
      {R"({"data":{"s":"\u0041\n\"q\""}})", R"({"s":"\u0041\n\"q\""})"},
      {R"({"data":null})", "null"},
      {R"({"data":"text"})", R"("text")"},
      {R"({"data":-1.5e3})", "-1.5e3"},
      {R"({"data":[]})", "[]"},
      {R"({"errors":[]})", ""},
      {"{}", ""},
      // A later member of the same name wins.
      {R"({"data":{"a":1},"data":{"b":2}})", R"({"b":2})"},
      // Member names are matched after their escapes are resolved, and without regard to
      // letter case.
      {R"({"d\u0061ta":{"a":1}})", R"({"a":1})"},
      {R"({"DATA":{"a":1}})", R"({"a":1})"},
      {R"({"dAtA":true})", "true"},
  };
  for (const Case& c : kCases) {
    response r;
    const Error err = decodeResponse(c.body, r);
    ASSERT_FALSE(err) << c.body << ": " << err.message();
    EXPECT_EQ(r.Data, c.data) << c.body;
    EXPECT_TRUE(r.Errors.empty()) << c.body;
  }
}

TEST(DecodeResponse, ErrorEntriesCarryCodeMessageAndLocations) {
  response r;
  const Error err = decodeResponse(
      R"({"errors":[)"
      R"({"message":{"code":2004,"message":"user not found"},"path":["login",0],)"
      R"("locations":[{"line":1,"column":3},{"line":2,"column":17,"extra":"x"}]},)"
      R"({"extensions":{"a":[{}]},"message":{"code":-9223372036854775808,"message":"a\nb"}},)"
      R"({"Message":{"Code":9223372036854775807,"MESSAGE":"caps"},"LOCATIONS":[{"LINE":5,"Column":6}]})"
      R"(],"data":{"x":1}})",
      r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.Data, R"({"x":1})");
  ASSERT_EQ(r.Errors.size(), 3U);

  EXPECT_EQ(r.Errors[0].Message.Code, 2004);
  EXPECT_EQ(r.Errors[0].Message.Message, "user not found");
  ASSERT_EQ(r.Errors[0].Locations.size(), 2U);
  EXPECT_EQ(r.Errors[0].Locations[0].Line, 1);
  EXPECT_EQ(r.Errors[0].Locations[0].Column, 3);
  EXPECT_EQ(r.Errors[0].Locations[1].Line, 2);
  EXPECT_EQ(r.Errors[0].Locations[1].Column, 17);

  EXPECT_EQ(r.Errors[1].Message.Code, INT64_MIN);
  EXPECT_EQ(r.Errors[1].Message.Message, "a\nb");
  EXPECT_TRUE(r.Errors[1].Locations.empty());

  EXPECT_EQ(r.Errors[2].Message.Code, INT64_MAX);
  EXPECT_EQ(r.Errors[2].Message.Message, "caps");
  ASSERT_EQ(r.Errors[2].Locations.size(), 1U);
  EXPECT_EQ(r.Errors[2].Locations[0].Line, 5);
  EXPECT_EQ(r.Errors[2].Locations[0].Column, 6);

  const Error asErr = asError(r.Errors);
  ASSERT_TRUE(asErr);
  EXPECT_EQ(asErr.message(), "user not found");
}

// null stands for "nothing here" at every level: the field keeps its zero value.
TEST(DecodeResponse, NullsLeaveFieldsAtTheirZeroValue) {
  response r;
  const Error err = decodeResponse(
      R"({"errors":[null,{"message":null,"locations":null},)"
      R"({"message":{"code":null,"message":null},"locations":[null,{"line":null}]}]})",
      r);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(r.Errors.size(), 3U);
  for (const ErrorEntry& e : r.Errors) {
    EXPECT_EQ(e.Message.Code, 0);
    EXPECT_EQ(e.Message.Message, "");
  }
  ASSERT_EQ(r.Errors[2].Locations.size(), 2U);
  EXPECT_EQ(r.Errors[2].Locations[1].Line, 0);
  // A list with an entry is an error even when that entry says nothing.
  const Error asErr = asError(r.Errors);
  EXPECT_TRUE(asErr);
  EXPECT_EQ(asErr.message(), "");
}

TEST(DecodeResponse, AnEmptyOrAbsentListIsNoError) {
  // A later member of the same name replaces the list, null included.
  for (std::string_view body : {R"({"errors":[]})", R"({"errors":null})", R"({"data":{}})",
                                R"({"errors":[{"message":{"message":"a"}}],"errors":[]})",
                                R"({"errors":[{"message":{"message":"a"}}],"ERRORS":null})"}) {
    response r;
    const Error err = decodeResponse(body, r);
    ASSERT_FALSE(err) << body << ": " << err.message();
    EXPECT_TRUE(r.Errors.empty()) << body;
    EXPECT_FALSE(asError(r.Errors)) << body;
  }
}

TEST(DecodeResponse, OtherMembersAreSkippedWhateverTheirValue) {
  response r;
  const Error err = decodeResponse(
      R"({"extensions":{"cost":[1,{"deep":[[null,true,"}"]]}]},"trace":"{[","n":-0.5e-3,)"
      R"("b":false,"z":null,"data":{"ok":true},"errorsX":[1],"xdata":2})",
      r);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.Data, R"({"ok":true})");
  EXPECT_TRUE(r.Errors.empty());
}

// The first JSON value is the whole envelope: the reader stops at its end.
TEST(DecodeResponse, CharactersAfterTheFirstValueAreIgnored) {
  for (std::string_view body : {"{\"data\":{\"a\":1}}\n", R"({"data":{"a":1}} trailing garbage)",
                                R"({"data":{"a":1}}{"data":2})", R"({"data":{"a":1}}]]])"}) {
    response r;
    const Error err = decodeResponse(body, r);
    ASSERT_FALSE(err) << body << ": " << err.message();
    EXPECT_EQ(r.Data, R"({"a":1})") << body;
  }
}

TEST(DecodeResponse, TheValueNullIsAnEnvelopeWithoutMembers) {
  for (std::string_view body : {"null", "  null  ", "null{\"data\":1}"}) {
    response r;
    const Error err = decodeResponse(body, r);
    ASSERT_FALSE(err) << body << ": " << err.message();
    EXPECT_TRUE(r.Data.empty()) << body;
    EXPECT_TRUE(r.Errors.empty()) << body;
  }
}

TEST(DecodeResponse, EmptyOrIncompleteInputFails) {
  const std::string_view kCases[] = {
      "",
      "   \n",
      "{",
      R"({"data")",
      R"({"data":)",
      R"({"data":{"a":1})",
      R"({"data":{"a":1},)",
      R"({"errors":[{"message":{"code":1,"message":"bad"}})",
      R"({"errors":[{"message":{"code":1)",
      R"({"data":"unterminated)",
  };
  for (std::string_view body : kCases) {
    response r;
    const Error err = decodeResponse(body, r);
    EXPECT_TRUE(err) << "accepted: " << body;
  }
  response r;
  const Error err = decodeResponse("", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unexpected end of JSON input");
}

TEST(DecodeResponse, ValuesOfTheWrongTypeFail) {
  const std::string_view kCases[] = {
      // Not an object at the top.
      "[]",
      R"("data")",
      "42",
      "true",
      // Not JSON.
      "not json",
      "<html>oops</html>",
      R"({'data':1})",
      R"({"data":1,})",
      R"({"data" 1})",
      // The list and its entries.
      R"({"errors":{}})",
      R"({"errors":"bad"})",
      R"({"errors":[1]})",
      R"({"errors":[[]]})",
      // The message member is an object of a code and a text, not a plain text.
      R"({"errors":[{"message":"bad"}]})",
      R"({"errors":[{"message":{"message":5}}]})",
      R"({"errors":[{"message":{"message":{}}}]})",
      // Codes, lines and columns are integer literals within 64 bits.
      R"({"errors":[{"message":{"code":"1"}}]})",
      R"({"errors":[{"message":{"code":1.5}}]})",
      R"({"errors":[{"message":{"code":1.0}}]})",
      R"({"errors":[{"message":{"code":1e3}}]})",
      R"({"errors":[{"message":{"code":9223372036854775808}}]})",
      R"({"errors":[{"message":{"code":-9223372036854775809}}]})",
      R"({"errors":[{"message":{"code":true}}]})",
      R"({"errors":[{"locations":{}}]})",
      R"({"errors":[{"locations":[{"line":"1"}]}]})",
      R"({"errors":[{"locations":[{"column":2.5}]}]})",
      R"({"errors":[{"locations":[3]}]})",
  };
  for (std::string_view body : kCases) {
    response r;
    const Error err = decodeResponse(body, r);
    EXPECT_TRUE(err) << "accepted: " << body;
    EXPECT_FALSE(err.message().empty()) << body;
  }
}

// Every kind of place a decoding stores into, for a one-pass read to put back.
struct Part {
  String Name;
  NIMBREL_RECORD(Part, NIMBREL_FIELD(Name))
};
struct Stock {
  String Label;
  Int Count;
  Boolean Open;
  ID Key;
  std::string Note;
  double Ratio = 0;
  std::optional<Part> Extra;
  std::vector<Part> Parts;
  std::array<Int, 2> Pair;
  NIMBREL_RECORD(Stock, NIMBREL_FIELD(Label), NIMBREL_FIELD(Count), NIMBREL_FIELD(Open),
                 NIMBREL_FIELD(Key), NIMBREL_FIELD(Note), NIMBREL_FIELD(Ratio),
                 NIMBREL_FIELD(Extra), NIMBREL_FIELD(Parts), NIMBREL_FIELD(Pair))
};
std::string json(const Stock& s) {
  std::string out;
  EXPECT_FALSE(encodeValue(out, typeOf<Stock>(), &s));
  return out;
}

// Read in one pass with its envelope, a body leaves the record, the error and the data
// member's error as reading the envelope and then decoding its data member does: from a
// new record and from one holding an earlier answer's texts (both read in one pass, and
// put back from a copy after a failure), and from one holding an earlier answer's lists
// (read the long way).
TEST(DecodeResponse, OnePassEndsAsTheLongWay) {
  const std::string full =
      R"({"label":"a","count":3,"open":true,"key":7,"note":"n","ratio":-0.0,)"
      R"("extra":{"name":"x"},"parts":[{"name":"p"},{"name":"q"}],"pair":[1,2]})";
  const std::string bodies[] = {
      R"({"data":)" + full + "}",
      // The envelope fails after the data member was decoded.
      R"({"data":)" + full + R"(,"errors":[{"message":"plain"}]})",
      R"({"data":)" + full + R"(,"errors":)",
      // The data member fails part-way, with and without a fault of the envelope after it.
      R"({"data":{"label":"a","extra":{"name":"x"},"parts":[{"name":"p"},{"name":1}]}})",
      R"({"data":{"label":"a","parts":[{"name":"p"}],"pair":[1,"two"]},"errors":{}})",
      // A later data member stands for an earlier one, which had filled other places.
      R"({"data":)" + full + R"(,"data":{"count":4}})",
      R"({"data":)" + full + R"(,"data":{"count":"four"}})",
      R"({"data":{"count":5},"data":null})",
  };
  const auto texts = [] {
    Stock s;
    s.Label = "old";
    s.Ratio = -0.0;
    s.Pair[1] = 9;
    return s;
  };
  const auto lists = [&] {
    Stock s = texts();
    s.Parts.resize(3);
    return s;
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    for (const Stock& start : {Stock(), texts(), lists()}) {
      response envelope;
      const Error envelopeError = decodeResponse(body, envelope);
      Stock apart = start;
      const Error apartError =
          envelopeError ? Error() : jsonutil::UnmarshalGraphQL(envelope.Data, ref(apart));
      Stock together = start;
      response read;
      Error decoded;
      const Error err = decodeResponse(body, read, ref(together), decoded);
      EXPECT_EQ(err.message(), envelopeError.message());
      EXPECT_EQ(decoded.message(), apartError.message());
      EXPECT_EQ(read.Data, envelope.Data);
      EXPECT_EQ(json(together), json(apart));
      EXPECT_EQ(std::signbit(together.Ratio), std::signbit(apart.Ratio));
    }
  }
}

struct Ticked {
  struct Count {
    Int N;
    String Label;
    NIMBREL_RECORD(Count, NIMBREL_FIELD(N), NIMBREL_FIELD(Label))
  } Tick;
  NIMBREL_RECORD(Ticked, NIMBREL_FIELD(Tick))
};

// A payload fills the record from its data and returns its error list as a query's
// exchange does; what is no payload, or does not fit the record, fails as decoding.
TEST(DecodePayload, FillsTheRecordAndReturnsTheList) {
  struct Case {
    const char* name;
    std::string_view json;
    ErrorShape shape;
    ErrorKind kind;
    std::string_view message;  // the error's text, or a part of it for ResponseDecoding
    std::int64_t n;            // the record's N afterwards; it starts at -1
    std::size_t listed;        // the entries ErrorListOf gives
  };
  const Case cases[] = {
      {"data", R"({"data":{"tick":{"n":3,"label":"x"}}})", ErrorShape::Standard, ErrorKind::Ok, "",
       3, 0},
      {"data and errors", R"({"data":{"tick":{"n":4}},"errors":[{"message":"late"},{}]})",
       ErrorShape::Standard, ErrorKind::GraphQL, "late", 4, 2},
      {"errors alone", R"({"errors":[{"message":"refused","path":["tick"]}]})",
       ErrorShape::Standard, ErrorKind::GraphQL, "refused", -1, 1},
      {"service errors", R"({"data":null,"errors":[{"message":{"code":7,"message":"no"}}]})",
       ErrorShape::Service, ErrorKind::GraphQL, "no", -1, 1},
      {"data null", R"({"data":null})", ErrorShape::Standard, ErrorKind::Ok, "", -1, 0},
      {"no members", "{}", ErrorShape::Standard, ErrorKind::Ok, "", -1, 0},
      {"not JSON", "{nope", ErrorShape::Standard, ErrorKind::ResponseDecoding, "", -1, 0},
      {"empty", "", ErrorShape::Standard, ErrorKind::ResponseDecoding, "unexpected end", -1, 0},
      {"not an object", "[]", ErrorShape::Standard, ErrorKind::ResponseDecoding,
       "cannot decode JSON array", -1, 0},
      {"a value that does not fit", R"({"data":{"tick":{"n":"three"}}})", ErrorShape::Standard,
       ErrorKind::ResponseDecoding, "", -1, 0},
      {"a key no field answers", R"({"data":{"tick":{"n":5,"extra":1}}})", ErrorShape::Standard,
       ErrorKind::ResponseDecoding, "struct field for extra doesn't exist", 5, 0},
      {"standard errors in the service shape", R"({"errors":[{"message":"plain"}]})",
       ErrorShape::Service, ErrorKind::ResponseDecoding, "ErrorShape::Standard", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticked record;
    record.Tick.N = -1;
    const Error err = DecodePayload(c.json, ref(record), c.shape);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    if (c.kind == ErrorKind::ResponseDecoding) {
      EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
    EXPECT_EQ(static_cast<std::int64_t>(record.Tick.N), c.n);
    const errors* list = ErrorListOf(err);
    EXPECT_EQ(list == nullptr ? 0 : list->size(), c.listed);
  }
}

}  // namespace
}  // namespace nimbrel::graphql
