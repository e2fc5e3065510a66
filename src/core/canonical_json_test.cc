#include "core/canonical_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Checks the canonical text and that canonicalising it again changes nothing.
void ExpectCanonical(const Case& c) {
  Result<std::string> got = CanonicalJSON(c.in);
  ASSERT_TRUE(got) << c.in << ": " << got.error().text();
  EXPECT_EQ(*got, c.want) << c.in;
  Result<std::string> again = CanonicalJSON(*got);
  ASSERT_TRUE(again) << *got;
  EXPECT_EQ(*again, *got);
}

TEST(CanonicalJson, RemovesSpaceAndSortsKeys) {
  const Case cases[] = {
      {R"({"b": 1, "a": [true, null, "x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {" \n\t{ } ", "{}"},
      {"[ ]", "[]"},
      {"[[ ], { }, [[ ]]]", "[[],{},[[]]]"},
      {"true", "true"},
      {" null", "null"},
      {"false ", "false"},
      {R"("x")", R"("x")"},
      // Byte order of the UTF-8 keys: upper case before lower case before non-ASCII.
      {R"({"é": 1, "a": 2, "B": 3, "": 4, "aa": 5, "a\u0000": 6})",
       R"({"":4,"B":3,"a":2,"a\u0000":6,"aa":5,"é":1})"},
      {R"({"z": {"y": [{"d": 1, "c": 2}], "x": {}}, "a": [3, 2, 1]})",
       R"({"a":[3,2,1],"z":{"x":{},"y":[{"c":2,"d":1}]}})"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

TEST(CanonicalJson, KeepsNumberText) {
  const Case cases[] = {
      {R"({"n": 1.50})", R"({"n":1.50})"},
      {"1.0", "1.0"},
      {"1e3", "1e3"},
      {"-0", "-0"},
      {"-0.0e-5", "-0.0e-5"},
      {"10", "10"},
      {"[1E+2, 2e-0, 0.1, -17, 0]", "[1E+2,2e-0,0.1,-17,0]"},
      // Beyond every machine integer and double: still written as given.
      {"[18446744073709551616, -9223372036854775809, 1e400, 123456789012345678901234567890.5]",
       "[18446744073709551616,-9223372036854775809,1e400,123456789012345678901234567890.5]"},
      {"[9223372036854775807, 18446744073709551615]", "[9223372036854775807,18446744073709551615]"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

TEST(CanonicalJson, LaterDuplicateKeyWins) {
  const Case cases[] = {
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
      {R"({"b": 1, "a": 2, "b": {"c": 1}, "a": 4, "c": 5})", R"({"a":4,"b":{"c":1},"c":5})"},
      {R"({"k": [1], "k": [2], "k": [3]})", R"({"k":[3]})"},
      // Keys that differ only by escape are the same key once decoded.
      {R"({"A": 1, "\u0041": 2})", R"({"A":2})"},
      // Duplicates inside nested objects are resolved per object.
      {R"([{"x": 1, "x": 2}, {"x": 3}])", R"([{"x":2},{"x":3}])"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

TEST(CanonicalJson, RewritesStringEscapes) {
  const Case cases[] = {
      // Letters written as escapes become the letters themselves.
      {R"("\u0041\u00e9\u20b1")", "\"A\xc3\xa9\xe2\x82\xb1\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\/ < > &")", R"("/ < > &")"},
      {R"("q\" b\\")", R"("q\" b\\")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0008\u000C\u000a\u000D\u0009")", R"("\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001F\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {R"("\u007f\u0020")", "\"\x7f \""},
      // U+2028 and U+2029 stay escaped, whether the input escaped them or not.
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\"\xe2\x80\xa8-\xe2\x80\xa9\"", R"("\u2028-\u2029")"},
      {"\"\xe2\x80\xa7\xe2\x80\xaa\"", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {R"({"\n\u00e9": "\t"})", "{\"\\n\xc3\xa9\":\"\\t\"}"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

TEST(CanonicalJson, IgnoresTextAfterFirstValue) {
  const Case cases[] = {
      {R"({"b": 1, "a": 2} garbage)", R"({"a":2,"b":1})"},
      {R"({"a": 1}{"b": 2})", R"({"a":1})"},
      {"[1] ]", "[1]"},
      {"1 2", "1"},
      {"\"s\"\x01\xff", "\"s\""},
      {"null,", "null"},
  };
  for (const Case& c : cases) ExpectCanonical(c);
}

TEST(CanonicalJson, LongStringsAndKeysArriveWhole) {
  // Escaped text longer than the reader's internal buffer reaches the builder in pieces.
  std::string escaped;
  for (int i = 0; i < 10000; ++i) escaped += "\\u0041";
  std::string in = "{\"" + escaped + "\": \"" + escaped + "b\"}";
  std::string letters(10000, 'A');
  ExpectCanonical({in, "{\"" + letters + "\":\"" + letters + "b\"}"});
}

TEST(CanonicalJson, RejectsInvalidDocuments) {
  const std::string bad[] = {
      "",          "   \n",    "garbage",          "{",           R"({"a": })", R"({"a" 1})",
      "[1,]",      "[1 2]",    R"({"a": 1,})",     "tru",         "-",          "1.",
      "'x'",       "\"\xff\"", "\"\xed\xa0\x80\"", R"("\ud800")", R"("\x")",    "\"a\nb\"",
      "/* c */ 1",
  };
  for (const std::string& in : bad) {
    Result<std::string> got = CanonicalJSON(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_FALSE(got.error().text().empty()) << in;
  }
  EXPECT_EQ(CanonicalJSON("").error().text(), "incomplete JSON");
  EXPECT_EQ(CanonicalJSON("x").error().text(), "syntax error");
}

TEST(CanonicalJson, BoundsNesting) {
  auto nested = [](size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  ExpectCanonical({nested(kCanonicalMaxDepth), nested(kCanonicalMaxDepth)});
  EXPECT_FALSE(CanonicalJSON(nested(kCanonicalMaxDepth + 1)));
  // A deep prefix fails before any stack is spent on the rest.
  EXPECT_FALSE(CanonicalJSON(std::string(1000000, '[')));
  std::string objects;
  for (size_t i = 0; i <= kCanonicalMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(CanonicalJSON(objects + "1" + std::string(kCanonicalMaxDepth + 1, '}')));
}

}  // namespace
}  // namespace kavro
