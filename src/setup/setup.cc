/*
 * Drives the router's enrollment at its cloud. Run first resumes a saved setup, then loops turns:
 * without a poll token a turn posts a start, writes the reply to setup.json at mode 0600 and
 * publishes code, claim URL and QR image; with a token it polls. A poll that finds the setup gone
 * drops token and file so a new start follows; a complete claim saves the identity and ends the
 * loop in Finish. Info and QR read the published fields under mu_.
 */
#include "setup/setup.h"

#include <unistd.h>

#include <utility>

#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "setup/base_mac.h"
#include "setup/identity.h"
#include "setup/qr_png.h"
#include "setup/unsigned_post.h"

namespace kavro::setup {
namespace {

constexpr std::chrono::seconds kRetryAfterFailedStart{15};
constexpr std::chrono::seconds kBetweenPolls{5};
// The only start status accepted; a 404 on a poll means the cloud no longer knows the token.
constexpr int kStarted = 201;
constexpr int kGone = 404;
// "setup.json" is our own small file; anything larger is not it.
constexpr int64_t kStateFileLimit = 64 << 10;

constexpr json::Field<Saved> kSavedFields[] = {
    json::Member<&Saved::Code>("code"),
    json::Member<&Saved::PollToken>("pollToken"),
    json::Member<&Saved::ClaimPath>("claimPath"),
    json::Member<&Saved::ExpiresAt, json::RawCodec>("expiresAt", json::kOmitEmpty),
};

struct PollReply {
  std::string Status;
  std::string DeviceID;
  std::string DeviceSecret;
};

constexpr json::Field<PollReply> kPollReplyFields[] = {
    json::Member<&PollReply::Status>("status"),
    json::Member<&PollReply::DeviceID>("deviceId"),
    json::Member<&PollReply::DeviceSecret>("deviceSecret"),
};

std::string StartRequest(const std::string& model, const std::string& version,
                         const std::string& base_mac) {
  json::Writer w;
  w.BeginObject().Field("model", model).Field("softwareVersion", version);
  if (!base_mac.empty()) {
    w.Key("hardware").BeginObject().Field("baseMac", base_mac).EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

Setup::Setup(Options options)
    : opt_(std::move(options)),
      log_(*opt_.log),
      http_(*opt_.http),
      files_(opt_.files ? *opt_.files : DefaultFileOps()) {}

void Setup::Run(std::stop_token stop) {
  Resume();
  // A zero first delay runs the first turn at once; a false wait returns without Finish, so the
  // files stay as they are.
  std::chrono::seconds delay{0};
  std::optional<sync::Credentials> enrolled;
  while (!enrolled) {
    if (!opt_.wait(stop, delay)) return;
    delay = Turn(stop, enrolled);
  }
  Finish(*enrolled);
}

Progress Setup::Info() {
  std::lock_guard lock(mu_);
  return {.Code = code_, .ClaimURL = claim_url_, .InProgress = active_ && !code_.empty()};
}

Result<std::string> Setup::QR() {
  std::lock_guard lock(mu_);
  if (!active_ || qr_png_.empty()) return Fail("no setup in progress");
  return qr_png_;
}

std::chrono::seconds Setup::Turn(std::stop_token stop, std::optional<sync::Credentials>& enrolled) {
  // The token is copied out so that mu_ is not held during the request that follows.
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = poll_token_;
  }
  if (token.empty()) {
    if (Status started = Start(stop); !started) {
      // A request cut short by the daemon's stop is no failure of the cloud.
      if (!stop.stop_requested()) log_.Warn("setup.start_failed", {{"err", started.error()}});
      return kRetryAfterFailedStart;
    }
    return kBetweenPolls;
  }
  enrolled = Poll(stop, token);
  return kBetweenPolls;
}

Status Setup::Start(std::stop_token stop) {
  const std::string body = StartRequest(opt_.model, opt_.version, BaseMacIn(opt_.net_dir, files_));
  Saved saved;
  Posted posted = PostUnsigned(http_, opt_.cloud_url + "/api/v1/device-setup/start", body,
                               ReplyInto(saved, json::FieldTable<Saved>(kSavedFields)), stop);
  // A transport or parse error, a status other than 201, or an empty code fails; a 500 with
  // parseable JSON gives "setup start failed (500): <nil>".
  if (posted.error || posted.status != kStarted || saved.Code.empty()) {
    return Fail("setup start failed (" + std::to_string(posted.status) +
                "): " + (posted.error ? posted.error->text() : "<nil>"));
  }
  json::Writer w;
  json::WriteObject(w, saved, json::FieldTable<Saved>(kSavedFields));
  // The poll token lets anyone who holds it collect the device secret: owner-only, like the
  // credentials file it leads to.
  TRY(WriteFileAtomic(StatePath(), w.Take(), files_, 0600));
  // Published only after setup.json is written, so a failed write shows no code and sets no token,
  // and the next turn starts again.
  Set(saved);
  return Ok();
}

std::optional<sync::Credentials> Setup::Poll(std::stop_token stop, const std::string& token) {
  json::Writer w;
  w.BeginObject().Field("pollToken", token).EndObject();
  PollReply reply;
  Posted posted =
      PostUnsigned(http_, opt_.cloud_url + "/api/v1/device-setup/poll", w.Take(),
                   ReplyInto(reply, json::FieldTable<PollReply>(kPollReplyFields)), stop);
  // An unreachable cloud or a reply that is not JSON says nothing about the setup: keep polling
  // with the same token.
  if (posted.error) return std::nullopt;
  // Status words match case-sensitively, and a 404 counts only when its body parsed, since errors
  // already returned above.
  if (posted.status == kGone || reply.Status == "expired" || reply.Status == "delivered") {
    {
      std::lock_guard lock(mu_);
      poll_token_.clear();
    }
    RemoveStateFile();
    return std::nullopt;
  }
  // "pending", an unknown status, or a claim lacking the ID or secret keeps polling with the same
  // token.
  if (reply.Status != "claimed" || reply.DeviceID.empty() || reply.DeviceSecret.empty()) {
    return std::nullopt;
  }
  sync::Credentials creds{
      .CloudURL = opt_.cloud_url,
      .DeviceID = reply.DeviceID,
      .DeviceSecret = reply.DeviceSecret,
  };
  if (Status saved = SaveIdentity(opt_.creds_path, creds, files_); !saved) {
    log_.Error("setup.save_credentials_failed", {{"err", saved.error()}});
    // Token and state file are kept, so the next poll asks again and may save the identity then;
    // the secret is not logged.
    return std::nullopt;
  }
  return creds;
}

void Setup::Set(const Saved& saved) {
  std::string claim_url = opt_.cloud_url + saved.ClaimPath;
  // Without an image the code and link are still shown; QR then reports no setup.
  Result<std::string> png = QRPng(claim_url);
  {
    // All fields change under one lock, so readers never see a new code beside an old URL or
    // image.
    std::lock_guard lock(mu_);
    code_ = saved.Code;
    poll_token_ = saved.PollToken;
    claim_url_ = std::move(claim_url);
    qr_png_ = png ? std::move(*png) : std::string();
    active_ = true;
  }
  log_.Info("setup.code", {{"code", saved.Code}});
}

void Setup::Resume() {
  // A file that cannot be read within kStateFileLimit, does not parse, or has no code leaves
  // nothing resumed, and the first turn posts a start.
  Result<std::string> text = ReadFile(StatePath(), files_, kStateFileLimit);
  if (!text) return;
  json::Reader r(*text);
  Saved saved;
  if (!json::ReadObject(r, saved, json::FieldTable<Saved>(kSavedFields)) || saved.Code.empty()) {
    return;
  }
  Set(saved);
}

void Setup::Finish(const sync::Credentials& creds) {
  RemoveStateFile();
  {
    std::lock_guard lock(mu_);
    active_ = false;
  }
  log_.Info("setup.enrolled", {{"deviceId", creds.DeviceID}});
  if (opt_.on_enrolled) opt_.on_enrolled(creds);
}

void Setup::RemoveStateFile() {
  // A file left behind is replaced by the next start; after enrollment the daemon never builds
  // the flow again.
  (void)::unlink(StatePath().c_str());
}

std::string Setup::StatePath() const { return opt_.data_dir + "/" + std::string(kStateFile); }

}  // namespace kavro::setup
