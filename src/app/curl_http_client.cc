#include "app/curl_http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.h"

namespace kavro::app {
namespace {

// curl_global_init is not thread-safe; the first client built (on the main thread, before the
// workers that use it start) runs it, and nothing ever undoes it.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one transfer's callbacks share.
struct Transfer {
  const HttpBodySink* sink = nullptr;
  std::stop_token stop;
  bool sink_refused = false;
  int transmissions = 0;  // times libcurl was about to send the request
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!(*t->sink)(std::string_view(data, n))) {
    t->sink_refused = true;
    return 0;  // anything short of n makes libcurl abort the transfer
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// libcurl sends a request again on a fresh connection when a reused one closes before the first
// reply byte. The peer may have processed the first copy, and a signed request sent twice repeats
// its nonce, which a cloud that guards against replays refuses. Every request goes out at most
// once; the caller signs anew if it tries again.
int OnPrerequest(void* user, char*, char*, int, int) {
  return static_cast<Transfer*>(user)->transmissions++ == 0 ? CURL_PREREQFUNC_OK
                                                            : CURL_PREREQFUNC_ABORT;
}

// Where the system's certificate bundle is when libcurl does not say (Debian and OpenWrt alike).
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The bundle libcurl verifies with when told nothing else.
std::string DefaultBundle() {
#if LIBCURL_VERSION_NUM >= 0x075400  // 7.84, which tells its built-in bundle
  EasyHandle h(curl_easy_init());
  char* path = nullptr;
  if (h && curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &path) == CURLE_OK && path && *path) {
    return path;
  }
#endif
  return kSystemBundle;
}

// The certificates to verify with when an extra authority is trusted: the system's bundle, then
// the extra file. They go to libcurl as one PEM blob, which every TLS library behind libcurl
// reads (a hook into the library's own context would tie the daemon to one of them).
Result<std::string> TrustBundle(const CurlHttpOptions& options) {
  Result<std::string> extra = ReadFile(options.ca_file);
  if (!extra) return Fail("trusted CA file: " + extra.error().text());
  const std::string system_path =
      options.system_ca_file.empty() ? DefaultBundle() : options.system_ca_file;
  // A router without the bundle still reaches a cloud signed by the extra authority.
  std::string bundle = ReadFile(system_path).value_or("");
  if (!bundle.empty() && !bundle.ends_with('\n')) bundle += '\n';
  return bundle + *extra;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const CurlHttpOptions& options) : options_(options) {
    GlobalInitOnce();
    if (!options_.ca_file.empty()) trust_ = TrustBundle(options_);
  }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpReply> Do(const HttpRequest& request, size_t max_body, std::stop_token stop) override {
    HttpReply reply;
    const HttpBodySink sink = [&](std::string_view chunk) {
      const size_t room = max_body - reply.body.size();
      if (chunk.size() > room) {
        reply.body.append(chunk.substr(0, room));
        reply.truncated = true;
        return false;
      }
      reply.body.append(chunk);
      return true;
    };
    Transfer t{.sink = &sink, .stop = stop};
    const Outcome out = Perform(request, t);
    reply.status = out.status;
    if (out.ok() || (out.rc == CURLE_WRITE_ERROR && t.sink_refused)) return reply;
    // A connection that breaks (or runs out of time) once the status has come leaves the bytes
    // read so far: the caller decides whether they decode. A stop request is always a failure.
    if (out.status > 0 && !stop.stop_requested() && out.rc != CURLE_ABORTED_BY_CALLBACK) {
      return reply;
    }
    return Fail(out.Text());
  }

  Result<HttpReply> Stream(const HttpRequest& request, const HttpBodySink& sink,
                           std::stop_token stop) override {
    Transfer t{.sink = &sink, .stop = stop};
    const Outcome out = Perform(request, t);
    if (out.ok()) return HttpReply{.status = out.status};
    if (out.rc == CURLE_WRITE_ERROR && t.sink_refused) return Fail("http: body refused");
    return Fail(out.Text());
  }

 private:
  // How one transfer ended.
  struct Outcome {
    CURLcode rc = CURLE_OK;
    int status = 0;      // 0 when no reply head arrived
    std::string detail;  // libcurl's description of a failure

    bool ok() const { return rc == CURLE_OK; }
    std::string Text() const {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return "http: stopped";
      if (rc == CURLE_GOT_NOTHING) return "http: connection closed before the reply";
      return "http: " + (detail.empty() ? std::string(curl_easy_strerror(rc)) : detail);
    }
  };

  Outcome Perform(const HttpRequest& request, Transfer& t) {
    if (!trust_) return {.rc = CURLE_SSL_CACERT_BADFILE, .detail = trust_.error().text()};
    EasyHandle h = Take();
    if (!h) return {.rc = CURLE_FAILED_INIT};
    Slist headers;
    auto add = [&](const std::string& line) {
      // On success the list's head stays the same, except for the first line.
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (!head) return false;
      if (head != headers.get()) headers.reset(head);
      return true;
    };
    for (const HttpHeader& hd : request.headers) {
      if (!add(hd.name + ": " + hd.value)) return {.rc = CURLE_OUT_OF_MEMORY};
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    if (!add("Expect:")) return {.rc = CURLE_OUT_OF_MEMORY};

    char err_buf[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    const std::chrono::milliseconds limit =
        request.timeout.count() > 0 ? request.timeout : options_.overall_limit;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out exactly as given (no dot segments removed): it may be signed.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err_buf);
    // Never through a proxy named in the environment: the cloud is reached directly.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      curl_blob blob{.data = trust_->data(), .len = trust_->size(), .flags = CURL_BLOB_NOCOPY};
      if (CURLcode set = curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob); set != CURLE_OK) {
        curl_easy_reset(c);
        Give(std::move(h));
        return {.rc = set, .detail = "trusted CA file: not supported by this libcurl"};
      }
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      return {.rc = CURLE_UNSUPPORTED_PROTOCOL, .detail = "unsupported method"};
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrerequest);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.transmissions > 1) rc = CURLE_GOT_NOTHING;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The handle keeps its connection for the next transfer; the pointers into this call's
    // buffers go with the reset.
    curl_easy_reset(c);
    Give(std::move(h));
    return {.rc = rc, .status = static_cast<int>(status), .detail = err_buf};
  }

  EasyHandle Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void Give(EasyHandle h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  // Enough for the sync task and a few portal requests at once; more handles are made when needed
  // and dropped after use.
  static constexpr size_t kMaxIdle = 4;

  const CurlHttpOptions options_;
  // The whole trust bundle when options_.ca_file is set, read once at the start.
  Result<std::string> trust_ = std::string();
  std::mutex mu_;                 // guards idle_
  std::vector<EasyHandle> idle_;  // handles with their open connections, ready for reuse
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlHttpClient(const CurlHttpOptions& options) {
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace kavro::app
