/*
 * Tests WriteJSON, JSONReply and WriteError through the Response they fill. Each test checks the
 * status, the security and content-type headers (via ExpectJSONHeaders) and the exact body bytes.
 * These cover compaction, escaping inside strings only, the one trailing newline and the empty
 * body for invalid text.
 */
#include "http/respond.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::http {
namespace {

void ExpectJSONHeaders(const Response& res) {
  for (const HeaderField& h : kSecurityHeaders) EXPECT_EQ(res.headers.Get(h.name), h.value);
  EXPECT_EQ(res.headers.Get("content-type"), "application/json; charset=utf-8");
}

TEST(WriteJSON, SetsHeadersStatusAndOneTrailingNewline) {
  Response res;
  // A mixed-case name set beforehand shows that Set's case-insensitive replace leaves one cache
  // field, not two.
  res.headers.Set("Cache-Control", "public, max-age=300");
  res.body = "left over";
  WriteJSON(res, 201, R"({"ok":true})");
  EXPECT_EQ(res.status, 201);
  ExpectJSONHeaders(res);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  // The earlier cache header is replaced, not kept beside the new one.
  int cache_fields = 0;
  for (const auto& [name, value] : res.headers.fields()) {
    // Both spellings are counted because this loop compares names exactly, unlike Headers::Get.
    if (name == "cache-control" || name == "Cache-Control") ++cache_fields;
  }
  EXPECT_EQ(cache_fields, 1);
}

TEST(WriteJSON, CompactsAndEscapesMarkupInsideStringsOnly) {
  struct Case {
    std::string in;
    std::string want;  // without the newline
  };
  // Each case pairs input with the expected body minus its newline. Whitespace is dropped only
  // outside strings, and <, > and & are escaped only inside them. Backslash escapes are followed
  // so an escaped quote does not end a string, and only the two line-separator sequences are
  // rewritten.
  const Case cases[] = {
      {R"({ "a" : [ 1 , 2 ] ,
          "b" : { } })",
       R"({"a":[1,2],"b":{}})"},
      {R"({"a":" keep  these spaces "})", R"({"a":" keep  these spaces "})"},
      {R"({"html":"<b>&amp;</b>"})", R"({"html":"\u003cb\u003e\u0026amp;\u003c/b\u003e"})"},
      // An escaped quote does not end the string; an escaped backslash does not escape the quote.
      {R"({"a":"x\" <y","b":"\\","c":"<"})", R"({"a":"x\" \u003cy","b":"\\","c":"\u003c"})"},
      {R"({"a":"\u003c already"})", R"({"a":"\u003c already"})"},
      {"{\"a\":\"line\xE2\x80\xA8sep\xE2\x80\xA9\"}", R"({"a":"line\u2028sep\u2029"})"},
      {"{\"a\":\"\xE2\x80\xA7 other\"}", "{\"a\":\"\xE2\x80\xA7 other\"}"},
      {"  null ", "null"},
  };
  for (const Case& c : cases) {
    Response res;
    WriteJSON(res, 200, c.in);
    EXPECT_EQ(res.body, c.want + "\n") << c.in;
  }
}

TEST(WriteJSON, InvalidTextLeavesTheBodyEmpty) {
  // Empty text, an unfinished object, two values, bare markup and an unterminated string all fail
  // the JSON check; the old body is still cleared and the headers still set.
  for (std::string_view bad : {"", "{", R"({"a":1} {"b":2})", "<html>", R"({"a":"<)"}) {
    Response res;
    res.body = "old";
    WriteJSON(res, 200, bad);
    EXPECT_EQ(res.status, 200) << bad;
    ExpectJSONHeaders(res);
    EXPECT_EQ(res.body, "") << bad;
  }
}

TEST(WriteJSON, WriterFormEscapesRawMembersToo) {
  Response res;
  WriteJSON(res, 200, [](json::Writer& w) {
    // Raw inserts already-formed JSON; its spaces and & are still compacted and escaped, since the
    // whole written text goes through WriteJSON.
    w.BeginObject().Field("name", "<i>").Key("cloud").Raw(R"({ "note": "a&b" })").EndObject();
  });
  EXPECT_EQ(res.body, R"({"name":"\u003ci\u003e","cloud":{"note":"a\u0026b"}})"
                      "\n");
  ExpectJSONHeaders(res);
}

TEST(JSONReply, BothFormsGiveWriteJSONsReply) {
  const Response from_text = JSONReply(201, R"({"a": "<b>"})");
  const Response from_writer =
      JSONReply(201, [](json::Writer& w) { w.BeginObject().Field("a", "<b>").EndObject(); });
  for (const Response* res : {&from_text, &from_writer}) {
    EXPECT_EQ(res->status, 201);
    ExpectJSONHeaders(*res);
    EXPECT_EQ(res->body, "{\"a\":\"\\u003cb\\u003e\"}\n");
  }
}

TEST(WriteError, CodeAndMessageAreTheSame) {
  Response res;
  WriteError(res, 429, "rate_limited");
  EXPECT_EQ(res.status, 429);
  ExpectJSONHeaders(res);
  EXPECT_EQ(res.body, "{\"error\":{\"code\":\"rate_limited\",\"message\":\"rate_limited\"}}\n");
}

TEST(WriteError, MoreMembersFollowTheError) {
  Response res;
  WriteError(res, 409, "busy", [](json::Writer& w) { w.Field("retryInSeconds", int64_t{12}); });
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body,
            "{\"error\":{\"code\":\"busy\",\"message\":\"busy\"},\"retryInSeconds\":12}\n");
}

}  // namespace
}  // namespace kavro::http
