#include "care/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/digest.h"
#include "core/text.h"

namespace kavro::care {
namespace {

bool LowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The client may speak other protocols (a local file among them); a package only comes over
// HTTP.
bool FetchableURL(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  return EqualFold(scheme, "http") || EqualFold(scheme, "https");
}

// SHA-256 over bytes that arrive in pieces.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(std::string_view data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  // The lower-case hex digest, or nothing when the library failed on the way.
  std::optional<std::string> Finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return std::nullopt;
    return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// The body on its way into the package file. The file is made when the first bytes arrive.
class PackageSink {
 public:
  PackageSink(FileOps& files, const DownloadRequest& request) : files_(files), request_(request) {}

  bool Take(std::string_view chunk) {
    if (!file_ && !Create()) return false;
    // One byte more than wanted is enough to know the body is too long.
    const int64_t room = request_.size + 1 - count_;
    chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(room, chunk.size())));
    if (Status s = file_->Write(chunk); !s) {
      failure_ = s.error();
      return false;
    }
    hash_.Update(chunk);
    count_ += static_cast<int64_t>(chunk.size());
    return count_ <= request_.size;
  }

  // Closes the file; the first failure of the copy or the close, if any.
  Status Close() {
    if (file_) {
      Status closed = file_->Close();
      if (!failure_ && !closed) failure_ = closed.error();
    }
    if (failure_) return Fail(*failure_);
    return Ok();
  }
  // Whether the transfer was cut short here rather than by the client.
  bool stopped_here() const { return failure_.has_value() || count_ > request_.size; }
  bool created() const { return file_ != nullptr; }
  bool create_failed() const { return create_failed_; }
  int64_t count() const { return count_; }
  std::optional<std::string> Digest() { return hash_.Finish(); }

 private:
  bool Create() {
    // A file left at the path (or a link placed there) is replaced, never written through.
    if (unlink(request_.path.c_str()) != 0 && errno != ENOENT) {
      failure_ = Error::Errno("remove " + request_.path, errno);
      create_failed_ = true;
      return false;
    }
    auto file = files_.Open(request_.path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) {
      failure_ = file.error();
      create_failed_ = true;
      return false;
    }
    file_ = std::move(*file);
    return true;
  }

  FileOps& files_;
  const DownloadRequest& request_;
  std::unique_ptr<File> file_;
  Sha256Stream hash_;
  int64_t count_ = 0;
  std::optional<Error> failure_;
  bool create_failed_ = false;
};

}  // namespace

Status Download(std::stop_token stop, HttpClient& client, const DownloadRequest& request,
                FileOps& files) {
  if (request.size < 1 || request.size > kMaxPackageBytes) return Fail("bad size");
  if (!LowerHex64(request.sha256)) return Fail("bad sha256");
  if (!FetchableURL(request.url)) return Fail("download: only http and https URLs are fetched");

  PackageSink sink(files, request);
  Result<HttpReply> reply = client.Stream(
      {.method = "GET", .url = request.url, .timeout = request.limit},
      [&sink](std::string_view chunk) { return sink.Take(chunk); }, stop);
  Status closed = sink.Close();

  // Every failure from here on takes the partial file with it.
  auto fail = [&](Error e) -> Status {
    if (sink.created()) unlink(request.path.c_str());
    return Fail(std::move(e));
  };
  if (!reply && !sink.stopped_here()) return fail(reply.error());
  if (reply && reply->status != 200) {
    return fail(Error("download: HTTP " + std::to_string(reply->status)));
  }
  if (!closed) {
    if (sink.create_failed()) return closed;
    return fail(closed.error());
  }
  if (sink.count() != request.size) {
    return fail(Error("size mismatch: got " + std::to_string(sink.count()) + ", want " +
                      std::to_string(request.size)));
  }
  std::optional<std::string> digest = sink.Digest();
  if (!digest) return fail(Error("sha256 failed"));
  if (*digest != request.sha256) return fail(Error("sha256 mismatch"));
  return Ok();
}

}  // namespace kavro::care
