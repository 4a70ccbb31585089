/*
 * Checks how C++ types are described at run time and how their values pass to and from JSON.
 * typeOf gives one shared description per type; paired with an address it forms a ValueRef,
 * through which decodeJson writes, while encodeValue and encodeVariable read a value by the same
 * description. Field tags are parsed by lookupTag and decide the names used on either side. A
 * TypedValue carries description and value together, either owning a variable or referring to a
 * result. Errors are returned rather than thrown and test true on failure, so EXPECT_FALSE on a
 * call means that it succeeded.
 */
#include "nimbrel/graphql/typeinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql {
namespace {

// A tag is a row of key:"value" entries, and the first entry with the key wins. The result
// separates a key that is absent (nullopt) from one that is present with an empty value, so the
// two must not be folded together.
TEST(Tag, Lookup) {
  struct Case {
    const char* tag;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(graphql:"_id")", "graphql", "_id"},
      {R"(json:"lastIP,omitempty" graphql:"x")", "graphql", "x"},
      {R"(json:"lastIP,omitempty" graphql:"x")", "json", "lastIP,omitempty"},
      {R"(graphql:"")", "graphql", ""},  // present and empty
      {R"(json:"a")", "graphql", std::nullopt},
      {"", "graphql", std::nullopt},
      {R"(graphql:"a\"b\\c")", "graphql", "a\"b\\c"},
      {R"(graphql:"first" graphql:"second")", "graphql", "first"},
      {R"(graphql:"unterminated)", "graphql", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupTag(c.tag, c.key), c.want) << c.tag;
  // The reverse direction: graphqlTag quotes and escapes a plain name, so that lookupTag can read
  // it back.
  EXPECT_EQ(graphqlTag(R"(a "b")"), R"(graphql:"a \"b\"")");
}

// A tag value's escapes resolve as in a quoted string literal; a value with any other
// escape, or one cut short, is no entry at all.
TEST(Tag, Escapes) {
  struct Case {
    const char* value;  // between the quotes of graphql:"..."
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(\a\b\f\n\r\t\v)", std::string("\a\b\f\n\r\t\v")},
      {R"(\\ \' \")", std::string("\\ ' \"")},
      {R"(x\u00e9)", std::string("x\xC3\xA9")},
      {R"(\U0001F600!)", std::string("\xF0\x9F\x98\x80!")},
      {R"(\x41\xff)", std::string("A\xFF")},  // a byte as it stands, UTF-8 or not
      {R"(\101\377\000)", std::string("A\xFF\0", 3)},
      {R"(\uD800)", std::nullopt},  // a surrogate is no character
      {R"(\U00110000)", std::nullopt},
      {R"(\400)", std::nullopt},  // past a byte
      {R"(\12)", std::nullopt},
      {R"(\x4)", std::nullopt},
      {R"(\u12G4)", std::nullopt},
      {R"(\q)", std::nullopt},
      {R"(\8)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookupTag(std::string("graphql:\"") + c.value + "\"", "graphql"), c.want) << c.value;
  }
}

// A field tagged with an escaped name answers to that name, not to its member name.
struct EscapedTag {
  String Name;
  // The raw string keeps the backslash, so the escape is resolved by the tag parser and not by the
  // C++ compiler.
  NIMBREL_RECORD(EscapedTag, NIMBREL_FIELD_TAG(Name, R"(graphql:"caf\u00e9")"))
};

TEST(Tag, EscapedNameIsTheFieldsKey) {
  const TypeInfo& t = typeOf<EscapedTag>();
  EXPECT_EQ(t.fields[0].graphqlKey, "caf\xC3\xA9");
  EscapedTag r;
  // Here the JSON reader resolves the escape in the key, giving the same two UTF-8 bytes, c3 a9,
  // that the tag gave. The keys are compared after both have been decoded.
  EXPECT_FALSE(jsonutil::UnmarshalGraphQL(R"({"caf\u00e9":"x"})", ref(r)));
  EXPECT_EQ(r.Name.value, "x");
  EXPECT_TRUE(jsonutil::UnmarshalGraphQL(R"({"name":"y"})", ref(r)));
}

struct Base {
  String B;
  NIMBREL_RECORD(Base, NIMBREL_FIELD(B))
};
// Has a scalar, an embedded record, an optional, a list and an array. Field numbers follow the
// order in the macro, not the layout in memory: A is 0 and Base is 1, although the base class
// comes first in the object. Tests index fields by these numbers, so reordering the macro breaks
// them.
struct Rec : Base {
  String A;
  std::optional<Int> O;
  std::vector<Boolean> L;
  std::array<Int, 2> Arr;
  NIMBREL_RECORD(Rec, NIMBREL_FIELD(A, "a"), NIMBREL_EMBED(Base), NIMBREL_FIELD(O),
                 NIMBREL_FIELD(L), NIMBREL_FIELD(Arr))
};

// First checks the static description, then uses a ValueRef to reach and change a live object
// through it.
TEST(TypeInfo, Describes) {
  const TypeInfo& t = typeOf<Rec>();
  EXPECT_EQ(t.kind, Kind::Record);
  EXPECT_EQ(t.name, "Rec");
  ASSERT_EQ(t.fields.size(), 5U);
  EXPECT_EQ(t.fields[0].name, "A");
  EXPECT_EQ(t.fields[0].graphqlTag, "a");
  EXPECT_EQ(t.fields[1].name, "Base");
  EXPECT_TRUE(t.fields[1].embedded);
  // A field without a tag has no value here, which differs from a field tagged with an empty
  // string.
  EXPECT_FALSE(t.fields[2].graphqlTag.has_value());
  EXPECT_EQ(t.fields[2].type().kind, Kind::Optional);
  // Compared by address: descriptions are unique per type, so identity is enough to tell types
  // apart.
  EXPECT_EQ(&t.fields[2].type().element(), &typeOf<Int>());
  EXPECT_EQ(t.fields[3].type().kind, Kind::List);
  EXPECT_EQ(t.fields[4].type().kind, Kind::Array);
  EXPECT_EQ(t.fields[4].type().length, 2U);
  EXPECT_EQ(&typeOf<Rec>(), &t);  // one description per type

  EXPECT_EQ(typeOf<String>().name, "String");
  EXPECT_EQ(typeOf<Int>().name, "Int");
  EXPECT_EQ(typeOf<Boolean>().name, "Boolean");
  EXPECT_EQ(typeOf<std::string>().name, "string");
  EXPECT_EQ(describeType(typeOf<std::vector<std::optional<String>>>()), "list of optional String");

  Rec r;
  r.B = "base";
  ValueRef place(t, &r);
  // Field 1 is the embedded Base and field 0 within it is B, so the walk must arrive at the member
  // inherited by r.
  EXPECT_EQ(static_cast<String*>(place.field(1).field(0).address())->value, "base");
  ValueRef list = place.field(3);
  list.appendZero();
  // The reference from the first append is not kept, because growing the vector may move its
  // elements. The second one is compared while it is still the latest.
  const ValueRef second = list.appendZero();
  EXPECT_EQ(second.address(), &r.L[1]);
  EXPECT_EQ(r.L.size(), 2U);
  EXPECT_EQ(list.at(1).address(), &r.L[1]);
  list.resetToEmpty();
  EXPECT_TRUE(r.L.empty());
  ValueRef opt = place.field(2);
  EXPECT_TRUE(opt.isAbsent());
  // An absent optional has no element to point at, so the reference is empty until makePresent
  // creates a value in place.
  EXPECT_TRUE(opt.element().isEmpty());
  opt.makePresent();
  ASSERT_TRUE(r.O.has_value());
  EXPECT_EQ(opt.element().address(), &*r.O);
}

// decodeJson of one scalar into a place of each kind; failures keep the previous value.
template <class T>
void expectDecode(T start, std::string_view json, std::optional<T> want,
                  const char* error = nullptr) {
  // Decoding works on a copy, so start remains available to show whether a failed call touched the
  // value.
  T value = start;
  const Error err = ValueRef(typeOf<T>(), &value).decodeJson(json);
  // Tests whether a result is expected at all, not the result itself. A wanted false, or a wanted
  // absent optional, still takes this branch.
  if (want) {
    EXPECT_FALSE(err) << json << ": " << err.message();
    EXPECT_EQ(value, *want) << json;
  } else {
    EXPECT_TRUE(err) << json;
    EXPECT_EQ(value, start) << json;
    if (error != nullptr) {
      EXPECT_EQ(err.message(), error);
    }
  }
}

// The limits are those of 32 bits, each tried with its neighbour outside: 2147483647 is stored and
// 2147483648 is refused. 1e3 equals a whole number but is refused for its spelling. A null is no
// error and leaves the old 5 in place.
TEST(DecodeJson, Int) {
  expectDecode<Int>(5, "-2147483648", Int(-2147483648));
  expectDecode<Int>(5, "2147483647", Int(2147483647));
  expectDecode<Int>(5, "null", Int(5));
  expectDecode<Int>(5, "2147483648", std::nullopt, "cannot decode JSON number 2147483648 into Int");
  expectDecode<Int>(5, "-2147483649", std::nullopt);
  expectDecode<Int>(5, "1.5", std::nullopt);
  expectDecode<Int>(5, "1e3", std::nullopt);
  expectDecode<Int>(5, "\"1\"", std::nullopt, "cannot decode JSON string into Int");
  expectDecode<Int>(5, "true", std::nullopt, "cannot decode JSON boolean into Int");
}

// Text takes strings alone, with no conversion from numbers or booleans, and null keeps the old
// value. The error names the target as GraphQL does for String and in lower case for std::string.
TEST(DecodeJson, TextAndTruth) {
  expectDecode<String>("old", R"("a\u00e9\n")", String("a\xc3\xa9\n"));
  expectDecode<String>("old", "null", String("old"));
  expectDecode<String>("old", "1", std::nullopt, "cannot decode JSON number 1 into String");
  expectDecode<std::string>("old", R"("x")", std::string("x"));
  expectDecode<std::string>("old", "false", std::nullopt, "cannot decode JSON boolean into string");
  expectDecode<Boolean>(true, "false", Boolean(false));
  expectDecode<Boolean>(true, "null", Boolean(true));
  expectDecode<Boolean>(true, "0", std::nullopt, "cannot decode JSON number 0 into Boolean");
  expectDecode<bool>(false, "true", true);
}

// Each type is held to its own range. -0 is accepted for an unsigned type because its value is
// zero, while -1 is not. 1e39 would fit a double but exceeds the largest float, about 3.4e38.
TEST(DecodeJson, OtherNumbers) {
  expectDecode<unsigned short>(1, "65535", static_cast<unsigned short>(65535));
  expectDecode<unsigned short>(1, "65536", std::nullopt);
  expectDecode<unsigned int>(1, "-1", std::nullopt);
  expectDecode<unsigned int>(1, "-0", 0U);
  expectDecode<long long>(1, "-9223372036854775808", INT64_MIN);
  expectDecode<double>(1, "1.5e3", 1500.0);
  expectDecode<double>(1, "\"1\"", std::nullopt);
  expectDecode<float>(1, "1e39", std::nullopt);
}

// Floating numbers are read as std::from_chars reads them, whatever the process's locale:
// subnormal values are kept, values out of range and other spellings refused.
TEST(DecodeJson, Floating) {
  struct Case {
    const char* json;
    std::optional<double> want;
  };
  // 2e-310 is below the smallest normal double, about 2.2e-308, yet still representable, so it is
  // kept. 1e-400 would round to zero and is refused instead of silently losing the value. Blanks,
  // a leading plus, hex and a decimal comma are not JSON numbers.
  const Case doubles[] = {
      {"-0.25", -0.25},        {"1E-2", 0.01},           {"2e-310", 2e-310},
      {"1e400", std::nullopt}, {"-1e400", std::nullopt}, {"1e-400", std::nullopt},
      {"+1", std::nullopt},    {" 1", std::nullopt},     {"1 ", std::nullopt},
      {"0x10", std::nullopt},  {"-0x1p3", std::nullopt}, {"1e", std::nullopt},
      {"1,5", std::nullopt},   {"--1", std::nullopt},
  };
  // The start value 7 is none of the wanted results, so a call that reports success without
  // storing anything is noticed.
  for (const Case& c : doubles) expectDecode<double>(7, c.json, c.want);
  expectDecode<float>(7, "0.5", 0.5F);
  // The smallest positive float is about 1.4e-45, so 1e-46 is refused, while 1e-40 on the next
  // line is still kept as a subnormal.
  expectDecode<float>(7, "1e-46", std::nullopt);
  expectDecode<float>(7, "1e-40", 1e-40F);
  expectDecode<double>(7, "1e400", std::nullopt, "cannot decode JSON number 1e400 into double");
}

// Float also takes a number written without a fraction. ID takes strings and whole numbers,
// storing the latter as text, so 42 becomes "42"; 4.5 is refused.
TEST(DecodeJson, FloatAndID) {
  expectDecode<Float>(1, "-0.25", Float(-0.25));
  expectDecode<Float>(1, "3", Float(3));
  expectDecode<Float>(1, "null", Float(1));
  expectDecode<Float>(1, "1e400", std::nullopt, "cannot decode JSON number 1e400 into Float");
  expectDecode<Float>(1, R"("1")", std::nullopt, "cannot decode JSON string into Float");
  expectDecode<ID>("old", R"("u\u00e9")", ID("u\xc3\xa9"));
  expectDecode<ID>("old", "42", ID("42"));
  expectDecode<ID>("old", "null", ID("old"));
  expectDecode<ID>("old", "4.5", std::nullopt, "cannot decode JSON number 4.5 into ID");
  expectDecode<ID>("old", "true", std::nullopt, "cannot decode JSON boolean into ID");
  // Error texts keep the language's type names; only variable definitions say Int.
  expectDecode<long>(1, "1.5", std::nullopt, "cannot decode JSON number 1.5 into long");
}

// A variable of the language's integer types declares Int and must fit its 32 bits; the
// client's own Int always does, and other values are not checked.
TEST(Writer, VariablesFitTheTypesTheyDeclare) {
  struct Case {
    TypedValue value;
    const char* json;  // nullptr: refused
  };
  // The vector and the optional show that the check looks inside containers. 3000000000 fits an
  // unsigned int but not the signed 32 bits of a GraphQL Int. 4294967296 is 2 to the 32nd, whose
  // low 32 bits are zero, so a check made after narrowing would let it through as 0.
  const Case cases[] = {
      {2147483647L, "2147483647"},
      {-2147483648LL, "-2147483648"},
      {2147483648LL, nullptr},
      {-2147483649LL, nullptr},
      {4294967296ULL, nullptr},
      {std::vector<long>{1, 1L << 40}, nullptr},
      {std::optional<unsigned>(3000000000U), nullptr},
      {std::vector<short>{-1, 2}, "[-1,2]"},
      {Int(-7), "-7"},
      {1e300, "1e+300"},
      {Float(0.5), "0.5"},
      {ID("x"), R"("x")"},
  };
  for (const Case& c : cases) {
    std::string out;
    // encodeVariable is the entry that applies the range check; encodeValue below writes the same
    // kind of number without it.
    const Error err = encodeVariable(out, c.value.type(), c.value.value());
    if (c.json == nullptr) {
      EXPECT_TRUE(err) << out;
      EXPECT_NE(err.message().find("outside the 32-bit range"), std::string::npos) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(out, c.json);
    }
  }
  // The same values outside a request are written as they are.
  const long long big = 1LL << 40;
  std::string out;
  ASSERT_FALSE(encodeValue(out, typeOf<long long>(), &big));
  EXPECT_EQ(out, "1099511627776");
}

// What null does depends on the target: an optional becomes absent and a list becomes empty, while
// a record, like a scalar, keeps what it had. A lone 3 is not wrapped into a list of one.
TEST(DecodeJson, Containers) {
  expectDecode<std::optional<Int>>(Int(1), "null", std::optional<Int>());
  expectDecode<std::optional<Int>>(std::nullopt, "7", std::optional<Int>(7));
  expectDecode<std::vector<Int>>({1, 2}, "null", std::vector<Int>());
  expectDecode<std::vector<Int>>({1, 2}, "3", std::nullopt,
                                 "cannot decode JSON number 3 into list of Int");
  Base b;
  b.B = "keep";
  EXPECT_FALSE(ValueRef(typeOf<Base>(), &b).decodeJson("null"));
  EXPECT_EQ(b.B.value, "keep");
  EXPECT_EQ(ValueRef(typeOf<Base>(), &b).decodeJson("\"s\"").message(),
            "cannot decode JSON string into Base");
}

// A TypedValue made from a value keeps it as its own variable. One made by ref describes its
// target as optional, already present, and its element is the caller's object itself, so decoding
// writes directly into r.
TEST(TypedValue, OwnsVariablesAndRefersToResults) {
  TypedValue absent;
  EXPECT_TRUE(absent.isAbsent());
  TypedValue v = String("x");
  EXPECT_EQ(&v.type(), &typeOf<String>());
  EXPECT_EQ(static_cast<const String*>(v.value())->value, "x");

  Rec r;
  TypedValue result = ref(r);
  EXPECT_EQ(result.type().kind, Kind::Optional);
  EXPECT_EQ(result.type().name, "Rec");
  EXPECT_FALSE(result.place().isAbsent());
  EXPECT_EQ(result.place().element().address(), &r);
}

// Input and expected output for both settings of escapeHTML. The outputs include the surrounding
// quotes in the Strings test; the long-string test leaves them out and adds them around the whole
// text.
struct WriterCase {
  std::string in;
  std::string html;   // escapeHTML on
  std::string plain;  // escapeHTML off
};

TEST(Writer, Strings) {
  const WriterCase cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\x01\x1f", R"("\n\r\t\u0008\u0001\u001f")", R"("\n\r\t\u0008\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // cut-off sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    nimbrel::json::writeString(out, c.in);
    EXPECT_EQ(out, c.html);
    // Cleared so that the next comparison sees the text of the second call alone.
    out.clear();
    nimbrel::json::writeString(out, c.in, false);
    EXPECT_EQ(out, c.plain);
  }
}

// Long strings are copied in runs found sixteen bytes at a time: every case again at each
// place of a 40-byte plain text, on both sides of each boundary of the runs.
TEST(Writer, SpecialBytesAnywhereInLongStrings) {
  const WriterCase cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x01", R"(\u0001)", R"(\u0001)"},
      {"<", R"(\u003c)", "<"},
      {"&", R"(\u0026)", "&"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa9", R"(\u2029)", R"(\u2029)"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"\x7f", "\x7f", "\x7f"},
  };
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (const auto& c : cases) {
    // The upper bound is included, so the piece also stands after the last character: 41 places
    // for 40 bytes, which crosses the boundaries at 16 and 32.
    for (std::size_t place = 0; place <= text.size(); ++place) {
      // The text with the case's input, and with its output, at `at`, quoted.
      const auto at = [&](const std::string& piece, const char* quote) {
        std::string s = quote;
        // With place 2 and the piece "<" this gives "ab<cdef" and so on. The last append of text
        // takes everything from place to the end, not the first place characters.
        s.append(text, 0, place).append(piece).append(text, place).append(quote);
        return s;
      };
      std::string out;
      nimbrel::json::writeString(out, at(c.in, ""));
      EXPECT_EQ(out, at(c.html, "\"")) << "at " << place;
      out.clear();
      nimbrel::json::writeString(out, at(c.in, ""), false);
      EXPECT_EQ(out, at(c.plain, "\"")) << "at " << place;
      // isPlain holds exactly where writeString copies the text as it is.
      EXPECT_EQ(nimbrel::json::isPlain(at(c.in, "")), c.in == "\x7f") << "at " << place;
      // With escapeHTML off, < and & join 0x7f as plain. The two bytes c3 a9 count as plain in
      // neither mode, although writeString copies them unchanged.
      EXPECT_EQ(nimbrel::json::isPlain(at(c.in, ""), false),
                c.in == "\x7f" || c.in == "<" || c.in == "&")
          << "at " << place;
    }
  }
}

// One member for each json tag form: a new name, omission when empty, "-" for never sent, and no
// tag, where the member name is used.
struct Input {
  String Name;
  String IP;
  String Hidden;
  std::optional<Int> Maybe;
  std::vector<Int> Nums;
  NIMBREL_RECORD(Input, NIMBREL_FIELD_TAG(Name, R"(json:"name")"),
                 NIMBREL_FIELD_TAG(IP, R"(json:"ip,omitempty")"),
                 NIMBREL_FIELD_TAG(Hidden, R"(json:"-")"), NIMBREL_FIELD(Maybe),
                 NIMBREL_FIELD(Nums))
};

TEST(Writer, Values) {
  Input in;
  in.Name = "<n>";
  in.Nums = {1, -2};
  std::string out;
  ASSERT_FALSE(encodeValue(out, typeOf<Input>(), &in));
  // IP is empty and marked omitempty, so it disappears, whereas the absent Maybe has no such mark
  // and is sent as null. The < and > in the name come out escaped, as encodeValue escapes HTML
  // here.
  EXPECT_EQ(out, R"({"name":"\u003cn\u003e","Maybe":null,"Nums":[1,-2]})");

  in.IP = "1.2.3.4";
  in.Maybe = 3;
  out.clear();
  ASSERT_FALSE(encodeValue(out, typeOf<Input>(), &in));
  EXPECT_EQ(out, R"({"name":"\u003cn\u003e","ip":"1.2.3.4","Maybe":3,"Nums":[1,-2]})");

  Rec r;
  r.A = "a";
  r.B = "b";
  out.clear();
  ASSERT_FALSE(encodeValue(out, typeOf<Rec>(), &r));
  // The graphql tag on A does not affect its JSON name. The embedded Base adds its member B
  // directly to the object, at the position it has in the macro and without a nested "Base".
  EXPECT_EQ(out, R"({"A":"a","B":"b","O":null,"L":[],"Arr":[0,0]})");

  const double inf = 1.0 / 0.0;
  out.clear();
  // JSON has no spelling for infinity, so the encoder reports an error.
  EXPECT_TRUE(encodeValue(out, typeOf<double>(), &inf));
}

// An input record sends its members under the names of a selection set; a plain record
// under the member names; a json tag names a member in either.
struct FilterBase {
  String KindOf;
  NIMBREL_INPUT_RECORD(FilterBase, NIMBREL_FIELD(KindOf))
};
// Covers the naming rules of an input record: NameContains becomes nameContains, URLPath becomes
// urlPath with its leading capitals lowered together, a graphql name such as role replaces the
// derived one, and a json tag overrides it with t.
struct Filter : FilterBase {
  String NameContains;
  std::optional<Float> MinScore;
  String URLPath;
  String Aliased;
  String Tagged;
  NIMBREL_INPUT_RECORD(Filter, NIMBREL_EMBED(FilterBase), NIMBREL_FIELD(NameContains),
                       NIMBREL_FIELD(MinScore), NIMBREL_FIELD(URLPath),
                       NIMBREL_FIELD(Aliased, "role"),
                       NIMBREL_FIELD_TAG(Tagged, R"(json:"t,omitempty")"))
};
// Puts an input record inside a plain one, to show that naming is chosen record by record and not
// inherited from the outside.
struct PlainFilter {
  String NameContains;
  Filter Inner;
  NIMBREL_RECORD(PlainFilter, NIMBREL_FIELD(NameContains), NIMBREL_FIELD(Inner))
};

// The outer NameContains keeps its capital while the inner one loses it. URLPath and Aliased are
// sent although empty; Tagged is left out by its omitempty until it is set. The names stay the
// same whether encodeVariable or encodeValue writes them.
TEST(Writer, InputRecordsTakeTheSelectionNames) {
  PlainFilter f;
  f.NameContains = "y";
  f.Inner.KindOf = "k";
  f.Inner.NameContains = "z";
  f.Inner.MinScore = Float(1.5);
  std::string out;
  ASSERT_FALSE(encodeVariable(out, typeOf<PlainFilter>(), &f));
  EXPECT_EQ(out, R"({"NameContains":"y","Inner":{"kindOf":"k","nameContains":"z","minScore":1.5,)"
                 R"("urlPath":"","role":""}})");
  f.Inner.Tagged = "x";
  out.clear();
  ASSERT_FALSE(encodeValue(out, typeOf<Filter>(), &f.Inner));
  EXPECT_EQ(out,
            R"({"kindOf":"k","nameContains":"z","minScore":1.5,"urlPath":"","role":"","t":"x"})");
}

// Accepts exactly one complete JSON string. Unlike decodeJson, it treats null as an error, and a
// second string after the first is refused too. An empty string is a valid result, so callers must
// look at the error and not at the text.
TEST(ReadJSONString, GivesTheTextOfAStringAlone) {
  struct Case {
    std::string_view json;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("caf\u00e9 \"x\"\n")", "caf\xc3\xa9 \"x\"\n"},
      {R"("")", ""},
      {"null", std::nullopt},
      {"12", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {R"("open)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto [text, err] = ReadJSONString(c.json);
    EXPECT_EQ(!err, c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(text, *c.want) << c.json;
    }
  }
}

// A custom scalar: names its GraphQL type and codes itself.
struct Date {
  static constexpr std::string_view graphqlName = "Date";
  std::string iso;
  Error UnmarshalJSON(std::string_view json) {
    // The length is tested first because front() needs a character to read. It also guarantees
    // that the subtraction below cannot wrap around: the shortest accepted input has size 2 and
    // leaves an empty text.
    if (json.size() < 2 || json.front() != '"') return Error("a Date is a JSON string");
    iso = json.substr(1, json.size() - 2);
    return {};
  }
  Error MarshalJSON(std::string& out) const {
    // Appends, so that whatever out already holds stays in front of the value.
    out += '"' + iso + '"';
    return {};
  }
};

// Has the decoding hook but neither MarshalJSON nor graphqlName, so it can be read but not
// written, and its described name is empty.
struct Undecodable {
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): scalar hooks are members
  Error UnmarshalJSON(std::string_view /*json*/) { return {}; }
};

// A type with its own hooks is treated as a scalar, and its JSON is passed to them as raw text,
// quotes included. The message from UnmarshalJSON reaches the caller of decodeJson unchanged.
TEST(TypeInfo, CustomScalars) {
  const TypeInfo& t = typeOf<Date>();
  EXPECT_EQ(t.kind, Kind::Scalar);
  EXPECT_EQ(t.name, "Date");
  EXPECT_TRUE(t.decodesItself);
  Date d;
  EXPECT_FALSE(ValueRef(t, &d).decodeJson(R"("2026-12-22")"));
  EXPECT_EQ(d.iso, "2026-12-22");
  EXPECT_EQ(ValueRef(t, &d).decodeJson("1").message(), "a Date is a JSON string");
  std::string out;
  ASSERT_FALSE(encodeValue(out, t, &d));
  EXPECT_EQ(out, R"("2026-12-22")");

  // Without MarshalJSON a value has no JSON form.
  Undecodable u;
  out.clear();
  EXPECT_TRUE(encodeValue(out, typeOf<Undecodable>(), &u));
  EXPECT_EQ(typeOf<Undecodable>().name, "");
}

}  // namespace
}  // namespace nimbrel::graphql
