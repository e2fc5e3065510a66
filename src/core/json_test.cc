/*
 * Exercises the JSON writer and reader together: string escaping, where the writer puts separators
 * and which members it leaves out, the reader's name matching and typed reads, and the field-table
 * codecs that map struct members to object keys. Reader tests drive the pull interface directly:
 * BeginObject, then NextMember in a loop with one typed read or Skip per member, then ok() to see
 * whether an error was recorded. Field-table tests encode a filled struct and read it back. They
 * also read documents on top of an already filled value, to pin down how nulls, unknown keys,
 * case-folded keys and repeated keys change it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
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
  // OptField drops the empty string and the zero, while ListField still writes its key: null for
  // nullopt and [] for an empty vector. Raw copies its bytes unchanged, keeping the space and
  // "1.0".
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

// Unlike OptField, NullableField writes a present zero as 0; only nullopt, including NonEmpty("")
// and RawOrNull(""), becomes null.
TEST(JsonWriter, WritesAbsentValuesAsNull) {
  Writer w;
  w.BeginObject()
      .NullableField("text", std::optional<std::string>("t"))
      .NullableField("noText", std::optional<std::string>())
      .NullableField("int", std::optional<int64_t>(0))
      .NullableField("noInt", std::optional<int64_t>())
      .NullableField("view", NonEmpty("v"))
      .NullableField("emptyView", NonEmpty(""))
      .Key("raw")
      .RawOrNull(R"([1])")
      .Key("emptyRaw")
      .RawOrNull("")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"text":"t","noText":null,"int":0,"noInt":null,"view":"v","emptyView":null,)"
            R"("raw":[1],"emptyRaw":null})");
}

// The empty array stays "[]" on one line because EndArray only breaks the line when the container
// held items. "d" sits two levels deep, so it gets 2 * 2 = 4 spaces.
TEST(JsonWriter, Indents) {
  Writer w(WriterOptions{.indent = 2});
  w.BeginObject().Field("a", int64_t{1}).Key("b").BeginArray().EndArray();
  w.Key("c").BeginObject().Field("d", "x").EndObject().EndObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {\n    \"d\": \"x\"\n  }\n}");
}

// An exact match wins over case folding, so "ID" gives 1. "Id" has no exact match and folds to the
// first entry, 0. A name that matches nothing gives -1.
TEST(JsonReader, MatchesFieldsExactlyThenIgnoringCase) {
  constexpr std::string_view fields[] = {"id", "ID", "name"};
  EXPECT_EQ(MatchField("ID", fields), 1);
  EXPECT_EQ(MatchField("Id", fields), 0);
  EXPECT_EQ(MatchField("NAME", fields), 2);
  EXPECT_EQ(MatchField("other", fields), -1);
}

// The input starts with whitespace and ends with garbage. Reading one object neither needs nor
// checks the end of input, as the final AtEnd shows.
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
  // Reading null into a string succeeds but leaves the target as it was.
  EXPECT_EQ(z, "unchanged");
  // ReadRaw returns the exact source bytes of the value, spacing included.
  EXPECT_EQ(raw, R"({"k": [1.0, "x"]})");
  EXPECT_FALSE(r.AtEnd());
}

// A text counts as accepted only if every call returned true and no error is recorded afterwards.
// Non-integers, quoted numbers and values beyond int64 must fail ReadInt64.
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
  // 100 nested arrays are balanced but go past the reader's nesting limit, so Skip fails.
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
  // 4294967295 is the largest uint32_t; one more is rejected, as is any negative.
  Reader r("4294967295");
  uint32_t v = 0;
  EXPECT_TRUE(r.ReadUint32(v));
  EXPECT_EQ(v, 4294967295u);
}

namespace fields {

struct Inner {
  int64_t n = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};
// With s marked kOmitEmpty, a default Inner encodes as {"n":0}.
constexpr Field<Inner> kInnerFields[] = {
    Member<&Inner::n>("n"),
    Member<&Inner::s>("s", kOmitEmpty),
};
using InnerCodec = ObjectCodec<Inner, kInnerFields>;

struct Outer {
  std::string lower;  // "id"
  std::string upper;  // "ID"
  uint32_t u = 0;
  bool b = false;
  std::string raw;
  Inner inner;
  std::optional<Inner> opt;
  std::vector<int64_t> list;
  std::optional<std::vector<uint32_t>> maybe;
  std::map<std::string, Inner> map;
  bool operator==(const Outer&) const = default;
};
// Table order is output order. Only id, inner, list and maybe lack kOmitEmpty, so only those four
// are always written.
constexpr Field<Outer> kOuterFields[] = {
    Member<&Outer::lower>("id"),
    Member<&Outer::upper>("ID", kOmitEmpty),
    Member<&Outer::u>("u", kOmitEmpty),
    Member<&Outer::b>("b", kOmitEmpty),
    Member<&Outer::raw, RawCodec>("raw", kOmitEmpty),
    Member<&Outer::inner, InnerCodec>("inner"),
    Member<&Outer::opt, OptionalCodec<InnerCodec>>("opt", kOmitEmpty),
    Member<&Outer::list>("list"),
    Member<&Outer::maybe>("maybe"),
    Member<&Outer::map, MapCodec<InnerCodec>>("map", kOmitEmpty),
};
using OuterCodec = ObjectCodec<Outer, kOuterFields>;
using StrictOuterCodec = ObjectCodec<Outer, kOuterFields, kNullRefused>;

std::string Encode(const Outer& v) {
  Writer w;
  OuterCodec::Write(w, v);
  return w.Take();
}

// Every omittable field is set, so Encode writes all ten keys. The map is filled as "z", "a", but
// std::map orders keys, so "a" is written first.
Outer Filled() {
  return {.lower = "a",
          .upper = "B",
          .u = 4294967295u,
          .b = true,
          .raw = R"({"k" : [1.50e1, null]})",
          .inner = {.n = -3, .s = "x"},
          .opt = Inner{},
          .list = {},
          .maybe = std::vector<uint32_t>{1, 5},
          .map = {{"z", {.n = 1}}, {"a", {.n = 2}}}};
}

TEST(FieldTable, WritesInDeclaredOrderLeavingOutEmptyFields) {
  // opt is nullopt and so omitted; maybe is nullopt but not omittable, so it is written as null.
  EXPECT_EQ(Encode(Outer{}), R"({"id":"","inner":{"n":0},"list":[],"maybe":null})");
  EXPECT_EQ(Encode(Filled()),
            R"({"id":"a","ID":"B","u":4294967295,"b":true,"raw":{"k" : [1.50e1, null]},)"
            R"("inner":{"n":-3,"s":"x"},"opt":{"n":0},"list":[],"maybe":[1,5],)"
            R"("map":{"a":{"n":2},"z":{"n":1}}})");
}

TEST(FieldTable, ReadsWhatItWrites) {
  const std::string text = Encode(Filled());
  Reader r(text);
  Outer back;
  ASSERT_TRUE(OuterCodec::Read(r, back)) << r.error();
  EXPECT_EQ(back, Filled());
  // Re-encoding gives identical text, so the raw member kept its spacing and "1.50e1" byte for
  // byte.
  EXPECT_EQ(Encode(back), text);
}

// Each case reads over Filled(), so any field the text does not mention must keep its filled
// value.
TEST(FieldTable, ReadingRules) {
  struct Case {
    const char* text;
    Outer want;  // read on top of Filled()
  };
  // "ID" matches upper exactly, while "Id" only reaches lower by case folding.
  Outer exact_then_fold = Filled();
  exact_then_fold.upper = "up";
  exact_then_fold.lower = "low";
  // id, inner and u ignore their nulls; opt, list, maybe and map are emptied.
  Outer nulls = Filled();
  nulls.opt.reset();
  nulls.list.clear();
  nulls.maybe.reset();
  nulls.map.clear();
  // A null list element reads as 0 and a null map value as a default Inner. The map is replaced,
  // not merged: "z" and "a" disappear.
  Outer element_nulls = Filled();
  element_nulls.list = {0, 7};
  element_nulls.map = {{"k", Inner{}}};
  // "U" folds to "u" and sets 1; the later "u":9 overwrites it.
  Outer later_wins = Filled();
  later_wins.u = 9;
  const Case cases[] = {
      // "ID" matches its field exactly; "Id" matches "id" only by ignoring case.
      {R"({"Id":"low","ID":"up"})", exact_then_fold},
      {R"({"unknown":{"a":[1,{"b":null}]},"other":"x"})", Filled()},
      // A null leaves a field as it was, but empties a list, a map or an optional value.
      {R"({"id":null,"inner":null,"u":null,"opt":null,"list":null,"maybe":null,"map":null})",
       nulls},
      {R"({"list":[null,7],"map":{"k":null}})", element_nulls},
      {R"({"U":1,"u":9})", later_wins},
      {"null", Filled()},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    Outer got = Filled();
    EXPECT_TRUE(OuterCodec::Read(r, got)) << c.text << ": " << r.error();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(FieldTable, RefusesValuesOfTheWrongKind) {
  // Each text has a member of the wrong type, malformed syntax, a non-object root or no input at
  // all. Read must fail and leave the reader in its error state.
  for (const char* text : {R"({"id":5})", R"({"u":-1})", R"({"u":1.5})", R"({"b":1})",
                           R"({"list":{}})", R"({"inner":[]})", R"({"maybe":[true]})",
                           R"({"map":[]})", R"({"raw":})", "[]", R"({"id":"a")", ""}) {
    Reader r(text);
    Outer got;
    EXPECT_FALSE(OuterCodec::Read(r, got)) << text;
    EXPECT_FALSE(r.ok()) << text;
  }
  Reader r("null");
  Outer got;
  EXPECT_FALSE(StrictOuterCodec::Read(r, got));
}

TEST(FieldTable, BoundFieldsFillVariables) {
  std::string s = "keep";
  int64_t n = 0;
  uint32_t u = 0;
  bool b = false;
  const BoundField fields[] = {{"s", &s}, {"n", &n}, {"u", &u}, {"b", &b}};
  // Keys match ignoring case ("N", "U"). A null leaves s at "keep", and the unknown "x" is
  // skipped.
  Reader r(R"({"N":-5,"U":6,"b":true,"s":null,"x":[1]})");
  ASSERT_TRUE(ReadBound(r, fields)) << r.error();
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, -5);
  EXPECT_EQ(u, 6u);
  EXPECT_TRUE(b);
  Reader wrong(R"({"u":-1})");
  EXPECT_FALSE(ReadBound(wrong, fields));
}

}  // namespace fields

}  // namespace
}  // namespace kavro::json
