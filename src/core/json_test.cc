#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kavro::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t\x01\x1f", false, R"("\n\r\t\u0001\u001f")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", false, R"("\u2028\u2029")"},
      {"\xe2\x82\xb1"
       "1",
       false,
       "\"\xe2\x82\xb1"
       "1\""},
      {"bad\xff\xc3", false, R"("bad\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, PlacesSeparatorsAndOmitsEmpty) {
  Writer w;
  std::optional<std::vector<uint32_t>> never;
  std::optional<std::vector<uint32_t>> empty{std::vector<uint32_t>{}};
  w.BeginObject()
      .Field("a", int64_t{1})
      .OptField("skip", std::string())
      .OptField("zero", int64_t{0})
      .ListField("never", never)
      .ListField("empty", empty)
      .Key("raw")
      .Raw(R"({"x": 1.0})")
      .Key("arr")
      .BeginArray()
      .Bool(true)
      .Null()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":1,"never":null,"empty":[],"raw":{"x": 1.0},"arr":[true,null]})");
}

TEST(JsonWriter, Indents) {
  Writer w(WriterOptions{.indent = 2});
  w.BeginObject().Field("a", int64_t{1}).Key("b").BeginArray().EndArray();
  w.Key("c").BeginObject().Field("d", "x").EndObject().EndObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {\n    \"d\": \"x\"\n  }\n}");
}

TEST(JsonReader, MatchesFieldsExactlyThenIgnoringCase) {
  constexpr std::string_view fields[] = {"id", "ID", "name"};
  EXPECT_EQ(MatchField("ID", fields), 1);
  EXPECT_EQ(MatchField("Id", fields), 0);
  EXPECT_EQ(MatchField("NAME", fields), 2);
  EXPECT_EQ(MatchField("other", fields), -1);
}

TEST(JsonReader, ReadsMembersAndRawBytes) {
  Reader r(R"( {"s":"a\u00e9\ud83d\ude00\n","n":-12,"u":7,"b":true,"z":null,
               "raw":{"k": [1.0, "x"]},"skip":[{"deep":[1,2,{}]}]} trailing)");
  std::string key, s = "keep";
  int64_t n = 0;
  uint32_t u = 0;
  bool b = false;
  std::string z = "unchanged";
  std::string_view raw;
  ASSERT_TRUE(r.BeginObject());
  while (r.NextMember(key)) {
    if (key == "s")
      ASSERT_TRUE(r.ReadString(s));
    else if (key == "n")
      ASSERT_TRUE(r.ReadInt64(n));
    else if (key == "u")
      ASSERT_TRUE(r.ReadUint32(u));
    else if (key == "b")
      ASSERT_TRUE(r.ReadBool(b));
    else if (key == "z")
      ASSERT_TRUE(r.ReadString(z));
    else if (key == "raw")
      ASSERT_TRUE(r.ReadRaw(raw));
    else
      ASSERT_TRUE(r.Skip());
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s, "a\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(n, -12);
  EXPECT_EQ(u, 7u);
  EXPECT_TRUE(b);
  EXPECT_EQ(z, "unchanged");
  EXPECT_EQ(raw, R"({"k": [1.0, "x"]})");
  EXPECT_FALSE(r.AtEnd());
}

TEST(JsonReader, RejectsMalformedAndMistypedValues) {
  const char* bad[] = {
      "",
      "{",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "[1,]",
      "{\"a\" 1}",
      "\"\x01\"",
      "\"\\x\"",
      "01",
      "1.",
      "-",
      "tru",
      "{\"a\":1.5}",
      "{\"a\":1e3}",
      "{\"a\":\"1\"}",
      "{\"a\":99999999999999999999}",
  };
  for (const char* text : bad) {
    Reader r(text);
    std::string key;
    int64_t v = 0;
    bool good = r.BeginObject();
    while (good && r.NextMember(key)) good = r.ReadInt64(v);
    if (good && r.ok()) {
      ADD_FAILURE() << "accepted: " << text;
    }
  }
}

TEST(JsonReader, LimitsNesting) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  Reader r(deep);
  EXPECT_FALSE(r.Skip());
}

TEST(JsonReader, Uint32RejectsNegativeAndOverflow) {
  for (const char* text : {"-1", "4294967296"}) {
    Reader r(text);
    uint32_t v = 0;
    EXPECT_FALSE(r.ReadUint32(v)) << text;
  }
  Reader r("4294967295");
  uint32_t v = 0;
  EXPECT_TRUE(r.ReadUint32(v));
  EXPECT_EQ(v, 4294967295u);
}

}  // namespace
}  // namespace kavro::json
