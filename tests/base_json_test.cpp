#include <gtest/gtest.h>

#include "base/json.h"

namespace {

TEST(Json, ParseErrorsCarryTheReadersText) {
  auto r = base::parse_json("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("parse error"), std::string::npos) << r.message();
}

TEST(Json, LenientParseKeepsTheLastOfTwoKeys) {
  auto r = base::parse_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
}

TEST(Json, StrictParseRefusesAKeyGivenTwice) {
  for (std::string_view text : {R"({"a":1,"a":2})", R"({"x":{"b":[],"b":null}})", R"([{"k":1},{"k":2,"k":3}])"}) {
    auto r = base::parse_json_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.message().find("duplicate key"), std::string::npos) << r.message();
  }
}

TEST(Json, StrictParseBuildsTheSameDocument) {
  const std::string_view text = R"({"z":[1,-2,3.5,"s",true,null,{"k":{}}],"a":{"b":18446744073709551615}})";
  auto strict = base::parse_json_strict(text);
  ASSERT_TRUE(strict) << strict.message();
  EXPECT_EQ(*strict, *base::parse_json(text));
  // The same key in different objects is fine.
  EXPECT_TRUE(base::parse_json_strict(R"({"a":{"a":1},"b":{"a":2}})"));
}

TEST(Json, StrictParseRefusesTrailingGarbageAndSyntaxErrors) {
  EXPECT_FALSE(base::parse_json_strict(R"({"a":1} x)"));
  EXPECT_FALSE(base::parse_json_strict(R"({"a":1,})"));
  EXPECT_TRUE(base::parse_json_strict("  {\"a\":1}\n\t "));
}

TEST(Json, CompactOutputOrdersKeysByByteValue) {
  base::Json j;
  j["b"] = 1;
  j["B"] = 2;
  j["\xc3\xa9"] = 3;  // a non-ASCII key sorts after every ASCII one
  j["a"] = base::Json::object({{"y", 1}, {"x", 2}});
  j["_"] = nullptr;
  EXPECT_EQ(base::dump_json(j), "{\"B\":2,\"_\":null,\"a\":{\"x\":2,\"y\":1},\"b\":1,\"\xc3\xa9\":3}");
}

TEST(Json, TypedLookups) {
  auto j = *base::parse_json(R"({"s":"t","n":-3,"u":7,"f":1.5,"b":false,"a":[1],"o":{}})");
  ASSERT_NE(base::json_string(j, "s"), nullptr);
  EXPECT_EQ(*base::json_string(j, "s"), "t");
  EXPECT_EQ(base::json_string(j, "n"), nullptr);
  EXPECT_EQ(base::json_u64(j, "u"), 7u);
  EXPECT_EQ(base::json_u64(j, "n"), std::nullopt);
  EXPECT_EQ(base::json_u64(j, "f"), std::nullopt);
  EXPECT_EQ(base::json_i64(j, "n"), -3);
  EXPECT_EQ(base::json_bool(j, "b"), false);
  EXPECT_NE(base::json_array(j, "a"), nullptr);
  EXPECT_NE(base::json_object(j, "o"), nullptr);
  EXPECT_EQ(base::json_object(j, "a"), nullptr);
  EXPECT_EQ(base::json_find(base::Json::array(), "s"), nullptr);
}

}  // namespace
