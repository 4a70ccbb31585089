// The whole-text UTF-8 check: its sixteen-byte ASCII path must agree with the sequence check
// wherever a sequence sits, whole, broken or cut off by the text's end.
#include "nimbrel/json/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nimbrel::json::isUtf8;

struct Utf8Case {
  const char* bytes;
  bool valid;
};

TEST(Utf8Test, WholeTextAtEveryPosition) {
  const Utf8Case cases[] = {
      {"\xC3\xA9", true},           // two bytes
      {"\xE2\x82\xAC", true},       // three
      {"\xF0\x9F\x98\x80", true},   // four
      {"\xFF", false},              // never a lead byte
      {"\x80", false},              // a continuation alone
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut short by the end, or by what follows
  };
  for (const Utf8Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(::testing::Message()
                   << "at " << at << " of " << ::testing::PrintToString(c.bytes));
      const std::string head(at, 'a');
      EXPECT_EQ(isUtf8(head + c.bytes), c.valid);
      EXPECT_EQ(isUtf8(head + c.bytes + std::string(23, 'b')), c.valid);
    }
  }
  EXPECT_TRUE(isUtf8(""));
  EXPECT_TRUE(isUtf8(std::string(64, 'a')));
}

}  // namespace
