#include "web/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "http/respond.h"
#include "tests/temp_dir.h"

namespace kavro::web {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
constexpr std::string_view kMissingBody =
    "{\"error\":{\"code\":\"portal_missing\",\"message\":\"portal_missing\"}}\n";

// A portal directory inside a temporary directory, with files beside it that must never be
// reachable through the portal.
class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() : portal_(tmp_.File("portal")) {
    mkdir(portal_.c_str(), 0755);
    Write("index.html", "<index>");
    Write("app.js", "js");
    Write("style.css", "css");
    Write("logo.png", "png");
    Write("logo.PNG", "upper png");
    Write("icon.svg", "svg");
    Write("local.js", "owner js");
    Write("localfoo.css", "owner css");
    mkdir((portal_ + "/sub").c_str(), 0755);
    Write("sub/page.js", "sub js");
    WriteFileOrDie(tmp_.File("outside.js"), "outside");
    mkdir(tmp_.File("outdir").c_str(), 0755);
    WriteFileOrDie(tmp_.File("outdir/a.js"), "outside dir");
  }

  void Write(const std::string& name, const std::string& data) {
    WriteFileOrDie(portal_ + "/" + name, data);
  }

  http::Response Get(std::string path, std::string method = "GET") {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    return files_.Serve(req);
  }

  TempDir tmp_;
  std::string portal_;
  PortalFiles files_{portal_};
};

TEST_F(StaticFilesTest, ServesFilesOrTheIndex) {
  struct Case {
    std::string path;
    std::string body;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", "<index>", kHTML},
      {"", "<index>", kHTML},
      {"/index.html", "<index>", kHTML},
      {"/app.js", "js", "text/javascript; charset=utf-8"},
      {"/style.css", "css", "text/css; charset=utf-8"},
      {"/logo.png", "png", "image/png"},
      {"/icon.svg", "svg", "image/svg+xml"},
      {"/sub/page.js", "sub js", "text/javascript; charset=utf-8"},
      {"//sub//./page.js", "sub js", "text/javascript; charset=utf-8"},
      {"/sub/../app.js", "js", "text/javascript; charset=utf-8"},
      {"/%61pp.js", "js", "text/javascript; charset=utf-8"},
      // The extension is looked up exactly as written.
      {"/logo.PNG", "<index>", kHTML},
      // Page paths of the single-page portal and unknown types.
      {"/pay/done", "<index>", kHTML},
      {"/app.js/", "js", "text/javascript; charset=utf-8"},
      {"/sub", "<index>", kHTML},
      {"/readme.txt", "<index>", kHTML},
      {"/app", "<index>", kHTML},
      {"/app.js.map", "<index>", kHTML},
      // Owner paths are never portal files.
      {"/local.js", "<index>", kHTML},
      {"/localfoo.css", "<index>", kHTML},
      {"/./local.js", "<index>", kHTML},
      // Known types that do not exist.
      {"/missing.css", "<index>", kHTML},
      {"/nope/app.js", "<index>", kHTML},
      // Escapes from the directory.
      {"/../../etc/passwd", "<index>", kHTML},
      {"/../outside.js", "<index>", kHTML},
      {"/%2e%2e/outside.js", "<index>", kHTML},
      {"/..%2foutside.js", "<index>", kHTML},
      {"/app.js%00.png", "<index>", kHTML},
      {"/app%2", "<index>", kHTML},
      {"/%zz.js", "<index>", kHTML},
  };
  for (const Case& c : cases) {
    http::Response res = Get(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.headers.Get("content-type"), c.type) << c.path;
    EXPECT_FALSE(res.head_only) << c.path;
  }
}

TEST_F(StaticFilesTest, HeadersOfThePageAndOfOtherFiles) {
  http::Response page = Get("/");
  http::Response script = Get("/app.js");
  for (const http::Response* res : {&page, &script}) {
    EXPECT_EQ(res->headers.Get("x-content-type-options"), "nosniff");
    EXPECT_EQ(res->headers.Get("x-frame-options"), "DENY");
    EXPECT_EQ(res->headers.Get("referrer-policy"), "no-referrer");
    EXPECT_EQ(res->headers.Get("content-security-policy"), kCSP);
  }
  EXPECT_EQ(page.headers.Get("cache-control"), "no-store");
  EXPECT_EQ(script.headers.Get("cache-control"), "public, max-age=300");
  EXPECT_EQ(Get("/missing.js").headers.Get("cache-control"), "no-store");
}

TEST_F(StaticFilesTest, HeadGetsTheSameHeadersMarkedBodiless) {
  for (std::string path : {"/app.js", "/", "/pay/done"}) {
    http::Response get = Get(path);
    http::Response head = Get(path, "HEAD");
    EXPECT_TRUE(head.head_only) << path;
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.headers.fields(), get.headers.fields()) << path;
    // The body stays so that the server can state its length.
    EXPECT_EQ(head.body, get.body) << path;
  }
}

TEST_F(StaticFilesTest, OtherMethodsAreNotAllowed) {
  for (std::string method : {"POST", "PUT", "DELETE", "get"}) {
    http::Response res = Get("/index.html", method);
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.body,
              "{\"error\":{\"code\":\"method_not_allowed\",\"message\":"
              "\"method_not_allowed\"}}\n")
        << method;
  }
}

TEST_F(StaticFilesTest, OnlyRegularFilesInsideTheDirectoryAreServed) {
  ASSERT_EQ(symlink("../outside.js", (portal_ + "/link.js").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.File("outdir").c_str(), (portal_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(mkdir((portal_ + "/dir.js").c_str(), 0755), 0);
  // Opening a FIFO for reading would wait for a writer; it must be refused, not hang.
  ASSERT_EQ(mkfifo((portal_ + "/pipe.js").c_str(), 0644), 0);
  for (std::string path : {"/link.js", "/linkdir/a.js", "/dir.js", "/pipe.js"}) {
    http::Response res = Get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, "<index>") << path;
    EXPECT_EQ(res.headers.Get("content-type"), kHTML) << path;
  }
}

TEST_F(StaticFilesTest, ThePortalDirectoryItselfMayBeALink) {
  std::string link = tmp_.File("portal-link");
  ASSERT_EQ(symlink(portal_.c_str(), link.c_str()), 0);
  http::Request req;
  req.method = "GET";
  req.path = "/app.js";
  EXPECT_EQ(PortalFiles(link).Serve(req).body, "js");
}

TEST_F(StaticFilesTest, ChangesTakeEffectAtOnce) {
  EXPECT_EQ(Get("/app.js").body, "js");
  Write("app.js", "new js");
  EXPECT_EQ(Get("/app.js").body, "new js");
}

// Files kept in memory at once (no settling time), to show that what is kept is never served
// once the name leads to another file.
class KeptFilesTest : public StaticFilesTest {
 protected:
  KeptFilesTest() : kept_(portal_, std::chrono::nanoseconds(0)) {}

  std::string Body(const std::string& path) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    return kept_.Serve(req).body;
  }

  PortalFiles kept_;
};

TEST_F(KeptFilesTest, AKeptFileIsServedAgainUntilTheNameLeadsElsewhere) {
  EXPECT_EQ(Body("/app.js"), "js");
  EXPECT_EQ(Body("/app.js"), "js");

  // Replaced by a file of the same size through a rename, as an update would do it.
  WriteFileOrDie(tmp_.File("next.js"), "JS");
  ASSERT_EQ(rename(tmp_.File("next.js").c_str(), (portal_ + "/app.js").c_str()), 0);
  EXPECT_EQ(Body("/app.js"), "JS");

  // Replaced by a link to a file outside: refused, never the kept content.
  ASSERT_EQ(unlink((portal_ + "/app.js").c_str()), 0);
  ASSERT_EQ(symlink("../outside.js", (portal_ + "/app.js").c_str()), 0);
  EXPECT_EQ(Body("/app.js"), "<index>");

  // Removed: the index, never the kept content.
  ASSERT_EQ(unlink((portal_ + "/app.js").c_str()), 0);
  EXPECT_EQ(Body("/app.js"), "<index>");
}

TEST_F(KeptFilesTest, ADirectoryTurnedIntoALinkIsWalkedAgain) {
  EXPECT_EQ(Body("/sub/page.js"), "sub js");
  // The same file reached through a link is still refused: every element below the portal
  // directory must be a real directory.
  ASSERT_EQ(rename((portal_ + "/sub").c_str(), tmp_.File("moved").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.File("moved").c_str(), (portal_ + "/sub").c_str()), 0);
  EXPECT_EQ(Body("/sub/page.js"), "sub js") << "the same file, known by its identity";
  WriteFileOrDie(tmp_.File("moved/page.js"), "changed outside");
  EXPECT_EQ(Body("/sub/page.js"), "<index>");
}

TEST_F(StaticFilesTest, NoIndexGivesPortalMissing) {
  ASSERT_EQ(unlink((portal_ + "/index.html").c_str()), 0);
  for (std::string path : {"/", "", "/pay/done", "/missing.js", "/local.js"}) {
    http::Response res = Get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, kMissingBody) << path;
    EXPECT_EQ(res.headers.Get("content-type"), "application/json; charset=utf-8") << path;
  }
  // Files that exist are still served.
  EXPECT_EQ(Get("/app.js").body, "js");
  // An index that is not a regular file does not count.
  ASSERT_EQ(mkdir((portal_ + "/index.html").c_str(), 0755), 0);
  EXPECT_EQ(Get("/").status, 404);
}

TEST(PortalFiles, MissingDirectoryGivesPortalMissing) {
  TempDir tmp;
  http::Request req;
  req.method = "HEAD";
  req.path = "/";
  http::Response res = PortalFiles(tmp.File("none")).Serve(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, kMissingBody);
  EXPECT_TRUE(res.head_only);
}

TEST(CleanPath, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/", ""},
      {"//", ""},
      {"/a//b/", "a/b"},
      {"a/./b/../c", "a/c"},
      {"/../../etc/passwd", "etc/passwd"},
      {"/a/../..", ""},
      {"/...", "..."},
      {"/.hidden", ".hidden"},
      {"/a/b/../../../c", "c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ContentTypeOf, UsesTheLastElementsExtension) {
  EXPECT_EQ(ContentTypeOf("a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeOf(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeOf("a.js/b"), "");
  EXPECT_EQ(ContentTypeOf("a.HTML"), "");
  EXPECT_EQ(ContentTypeOf("noext"), "");
}

}  // namespace
}  // namespace kavro::web
