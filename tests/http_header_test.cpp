// Header: fields by name regardless of letter case, with and without its index.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {
namespace {

TEST(HeaderTest, NamesIgnoreLetterCaseAndSetReplaces) {
  Header h;
  h.Set("Content-Type", "text/plain");
  h.Set("X-One", "1");
  h.Set("content-type", "application/json");
  ASSERT_NE(h.Get("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*h.Get("Content-Type"), "application/json");
  EXPECT_EQ(std::distance(h.begin(), h.end()), 2);
  h.Add("x-one", "2");
  EXPECT_EQ(*h.Get("X-One"), "1, 2");
  h.Add("X-Two", "b");
  EXPECT_EQ(*h.Get("x-two"), "b");
  h.Del("X-Two");
  h.Del("x-ONE");
  EXPECT_EQ(h.Get("X-One"), nullptr);
  EXPECT_EQ(std::distance(h.begin(), h.end()), 1);
}

TEST(HeaderTest, ManyFieldsKeepTheirValuesOrderAndCase) {
  // Past a few fields the header keeps an index; every operation must agree with it.
  Header h;
  constexpr int kFields = 2000;
  for (int i = 0; i < kFields; ++i) h.Add("X-Field-" + std::to_string(i), std::to_string(i));
  h.Add("x-field-7", "again");
  h.Set("X-FIELD-8", "replaced");
  h.Del("x-Field-9");
  h.Add("X-Field-9", "back");
  ASSERT_NE(h.Get("X-FIELD-7"), nullptr);
  EXPECT_EQ(*h.Get("X-Field-7"), "7, again");
  EXPECT_EQ(*h.Get("x-field-8"), "replaced");
  EXPECT_EQ(*h.Get("X-Field-9"), "back");
  EXPECT_EQ(*h.Get("X-Field-1999"), "1999");
  EXPECT_EQ(h.Get("X-Field-2000"), nullptr);
  EXPECT_EQ(std::distance(h.begin(), h.end()), kFields);
  EXPECT_EQ(h.begin()->first, "X-Field-0");
  EXPECT_EQ(std::prev(h.end())->first, "X-Field-9") << "a field added again goes last";
  EXPECT_EQ(std::next(h.begin(), 8)->first, "X-FIELD-8") << "Set keeps the place, takes the name";
  // A copy has an index of its own.
  Header copy = h;
  copy.Set("x-field-7", "copied");
  EXPECT_EQ(*copy.Get("X-Field-7"), "copied");
  EXPECT_EQ(*h.Get("X-Field-7"), "7, again");
  // Shrunk back to a few fields, the header still finds them.
  for (int i = 0; i < kFields - 3; ++i) copy.Del("X-Field-" + std::to_string(i));
  EXPECT_EQ(std::distance(copy.begin(), copy.end()), 3);
  ASSERT_NE(copy.Get("x-field-1998"), nullptr);
  EXPECT_EQ(*copy.Get("x-field-1998"), "1998");
  EXPECT_EQ(copy.Get("X-Field-7"), nullptr);
  copy.Add("X-Field-1999", "more");
  EXPECT_EQ(*copy.Get("X-FIELD-1999"), "1999, more");
  for (int i = 0; i < kFields; ++i) h.Del("X-Field-" + std::to_string(i));
  EXPECT_EQ(h.begin(), h.end());
}

}  // namespace
}  // namespace nimbrel::ctxhttp
