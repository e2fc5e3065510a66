#include "web/body.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::web {
namespace {

http::Request JSONRequest(std::string body, std::string content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  return req;
}

// The adjustment body of the admin API: every kind of field at once.
struct Adjustment {
  std::string client_mac;
  int64_t seconds = 0;
  std::string reason;
  bool dry = false;
};

Status ReadAdjustment(const http::Request& req, Adjustment& a) {
  return ReadBody(req, {{"clientMac", &a.client_mac},
                        {"seconds", &a.seconds},
                        {"reason", &a.reason},
                        {"dry", &a.dry}});
}

TEST(ReadBody, FillsEveryKindOfField) {
  Adjustment a;
  ASSERT_TRUE(ReadAdjustment(
      JSONRequest(R"({"clientMac":"aa:bb","seconds":600,"reason":"refund","dry":true})"), a));
  EXPECT_EQ(a.client_mac, "aa:bb");
  EXPECT_EQ(a.seconds, 600);
  EXPECT_EQ(a.reason, "refund");
  EXPECT_TRUE(a.dry);
}

TEST(ReadBody, ContentTypeMustBeginWithApplicationJSON) {
  const std::pair<std::string, bool> cases[] = {
      {"application/json", true},   {"application/json; charset=utf-8", true},
      {"text/plain", false},        {"text/plain; charset=utf-8", false},
      {"APPLICATION/JSON", false},  {"Application/Json", false},
      {" application/json", false}, {"", false},  // header missing
  };
  for (const auto& [type, ok] : cases) {
    std::string password;
    Status st = ReadBody(JSONRequest(R"({"password":"secret"})", type), {{"password", &password}});
    EXPECT_EQ(st.has_value(), ok) << type;
    // A refused content type is refused before the body is looked at.
    if (!ok) {
      EXPECT_EQ(password, "") << type;
    }
  }
}

TEST(ReadBody, MemberNamesMatchWithoutRegardToCase) {
  for (std::string_view name : {"newPassword", "NewPassword", "NEWPASSWORD", "newpassword"}) {
    std::string pw;
    std::string body = "{\"" + std::string(name) + "\":\"hunter22\"}";
    ASSERT_TRUE(ReadBody(JSONRequest(body), {{"newPassword", &pw}})) << name;
    EXPECT_EQ(pw, "hunter22") << name;
  }
}

TEST(ReadBody, IgnoresUnknownMembersAndTextAfterTheValue) {
  Adjustment a;
  ASSERT_TRUE(ReadAdjustment(JSONRequest(R"({"extra":{"deep":[1,{"x":null}]},"seconds":5,)"
                                         R"("more":"<tail>"} and then some text {)"),
                             a));
  EXPECT_EQ(a.seconds, 5);
  EXPECT_EQ(a.client_mac, "");
}

TEST(ReadBody, NullLeavesFieldsAsTheyWere) {
  Adjustment a{.client_mac = "kept", .seconds = 7};
  ASSERT_TRUE(ReadAdjustment(JSONRequest(R"({"clientMac":null,"seconds":null})"), a));
  EXPECT_EQ(a.client_mac, "kept");
  EXPECT_EQ(a.seconds, 7);
  ASSERT_TRUE(ReadAdjustment(JSONRequest("null"), a));
  EXPECT_EQ(a.client_mac, "kept");
}

TEST(ReadBody, RefusesMalformedBodiesAndWrongTypes) {
  for (std::string_view body : {
           "",
           "   ",
           "{",
           R"({"seconds":5)",
           R"({"seconds":5,})",
           R"({seconds:5})",
           "[]",
           R"("text")",
           "5",
           R"({"seconds":"5"})",
           R"({"seconds":1.5})",
           R"({"seconds":1e3})",
           R"({"seconds":9223372036854775808})",
           R"({"reason":5})",
           R"({"dry":"true"})",
           R"({"dry":1})",
           R"({"unknown":tru})",
       }) {
    Adjustment a;
    EXPECT_FALSE(ReadAdjustment(JSONRequest(std::string(body)), a)) << body;
  }
}

TEST(ReadBody, Int64Limits) {
  Adjustment a;
  ASSERT_TRUE(ReadAdjustment(JSONRequest(R"({"seconds":-9223372036854775808})"), a));
  EXPECT_EQ(a.seconds, INT64_MIN);
  ASSERT_TRUE(ReadAdjustment(JSONRequest(R"({"seconds":9223372036854775807})"), a));
  EXPECT_EQ(a.seconds, INT64_MAX);
}

// A body of `size` bytes: {"code":"xxx…"} padded with spaces inside the string.
std::string ObjectOfSize(size_t size) {
  std::string prefix = R"({"code":")", suffix = R"("})";
  return prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix;
}

TEST(ReadBody, DecodesOnlyTheFirst16384Bytes) {
  std::string code;
  ASSERT_TRUE(ReadBody(JSONRequest(ObjectOfSize(kBodyLimit)), {{"code", &code}}));
  EXPECT_EQ(code.size(), kBodyLimit - 11);

  // One byte more and the value is cut off by the limit.
  EXPECT_FALSE(ReadBody(JSONRequest(ObjectOfSize(kBodyLimit + 1)), {{"code", &code}}));
  EXPECT_FALSE(ReadBody(JSONRequest(ObjectOfSize(100000)), {{"code", &code}}));

  // A value that ends before the limit succeeds, however much follows it.
  std::string body = R"({"code":"ABC123"})" + std::string(40000, 'z');
  code.clear();
  ASSERT_TRUE(ReadBody(JSONRequest(body), {{"code", &code}}));
  EXPECT_EQ(code, "ABC123");
}

TEST(ReadBody, BodyCutByTheServer) {
  // The server keeps only a prefix of a longer body: a value complete within it reads as it
  // would from the whole stream, and one that is not fails.
  http::Request req = JSONRequest(R"({"code":"ABC123"}   )");
  req.body_truncated = true;
  std::string code;
  ASSERT_TRUE(ReadBody(req, {{"code", &code}}));
  EXPECT_EQ(code, "ABC123");

  req.body = R"({"code":"ABC)";
  Status st = ReadBody(req, {{"code", &code}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "request body too large");
}

}  // namespace
}  // namespace kavro::web
