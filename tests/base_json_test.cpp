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

// The lexer would take a NUL for the end of the text and read the document before it.
TEST(Json, EveryReaderRefusesATextHoldingANul) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"{\"a\":1}\0{\"a\":2}"s, 7},
      {"{\"a\":1}\0"s, 7},
      {"\0{}"s, 0},
      {"{\"a\":\"x\0y\"}"s, 7},  // raw, inside a string
  };
  for (const auto& c : cases) {
    for (const auto& read : {base::parse_json, base::parse_json_strict}) {
      auto r = read(c.text);
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.message(), "a NUL byte at offset " + std::to_string(c.offset));
    }
    EXPECT_FALSE(base::read_json(c.text, {.exact_numbers = true}));
  }
  // Written as an escape, a NUL is a character like any other.
  auto escaped = base::parse_json(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)["a"], "x\0y"s);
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

// Nesting: every reader takes kJsonMaxDepth levels and refuses one more, whatever the
// containers; a document far deeper is refused as quickly, without exhausting the stack.
TEST(Json, EveryReaderRefusesNestingBeyondTheLimit) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::size_t limit = base::kJsonMaxDepth;
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {nested(limit, "[", "]"), true},
      {nested(limit + 1, "[", "]"), false},
      {nested(limit, "{\"a\":", "}"), true},
      {nested(limit + 1, "{\"a\":", "}"), false},
      {nested(limit / 2, "[{\"k\":", "}]"), true},
      {nested(limit / 2 + 1, "[{\"k\":", "}]"), false},
      // Unclosed: refused for its depth before the reader even sees the end.
      {std::string(limit + 1, '['), false},
      {nested(66000, "[", "]"), false},
      {nested(66000, "{\"a\":", "}"), false},
  };
  for (const auto& options : {base::JsonReadOptions{}, base::JsonReadOptions{.unique_keys = true},
                              base::JsonReadOptions{.exact_numbers = true}}) {
    for (const auto& c : cases) {
      auto r = base::read_json(c.text, options);
      EXPECT_EQ(r.ok(), c.readable) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
      if (!r && c.text.size() > 2 * limit && c.text.back() != '[') {
        EXPECT_NE(r.message().find("nested deeper than 512"), std::string::npos) << r.message();
      }
      // What is read can be written and read back as it was.
      if (r) {
        EXPECT_EQ(base::read_json(base::dump_json(*r), options).value(), *r);
      }
    }
  }
  EXPECT_FALSE(base::parse_json(nested(limit + 1, "[", "]")));
  EXPECT_FALSE(base::parse_json_strict(nested(limit + 1, "[", "]")));
}

// Numbers: by default an integer outside 64 bits becomes the nearest double; read exactly, the
// document is refused and the error says where the number stands.
TEST(Json, ExactReadingRefusesNumbersTheModelWouldChange) {
  struct Case {
    const char* text;
    const char* where;  // nullptr: readable, and written back byte for byte
  };
  const Case cases[] = {
      {R"({"x":18446744073709551615})", nullptr},
      {R"({"x":-9223372036854775808})", nullptr},
      {R"({"x":1.5,"y":-0.25,"z":1e+300})", nullptr},
      {R"({"x":18446744073709551616})", "\"/x\""},
      {R"({"x":-9223372036854775809})", "\"/x\""},
      {R"({"outbounds":[{"a":1},{"server_port":100000000000000000000000}]})", "\"/outbounds/1/server_port\""},
      {R"({"a/b":{"c~d":[0,[99999999999999999999]]}})", "\"/a~1b/c~0d/1/0\""},
      {R"(123456789012345678901234567890)", "the top of the document"},
      {R"({"x":[1e400]})", "the number at \"/x/0\" is beyond the range of a double"},
  };
  for (const auto& c : cases) {
    auto exact = base::read_json(c.text, {.exact_numbers = true});
    if (c.where == nullptr) {
      ASSERT_TRUE(exact) << c.text << ": " << exact.message();
      EXPECT_EQ(base::dump_json(*exact), c.text);
    } else {
      ASSERT_FALSE(exact) << c.text;
      EXPECT_NE(exact.message().find(c.where), std::string::npos) << exact.message();
    }
  }
  // Read as before by every other reader.
  auto lenient = base::parse_json(R"({"x":18446744073709551616})");
  ASSERT_TRUE(lenient);
  EXPECT_TRUE((*lenient)["x"].is_number_float());
}

}  // namespace
