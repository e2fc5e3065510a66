/*
 * Claims the device's identity: builds the JSON claim body, posts it unsigned to the cloud's
 * enrollment path and decodes the reply into ClaimReply. On success it saves the credentials
 * through SaveIdentity before returning them.
 */
#include "setup/enroll.h"

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "setup/identity.h"
#include "setup/unsigned_post.h"

namespace kavro::setup {
namespace {

// Any status from 300 up, redirects included, is a refusal.
constexpr int kFirstFailure = 300;

struct CloudError {
  std::string Code;
};

constexpr json::Field<CloudError> kCloudErrorFields[] = {
    json::Member<&CloudError::Code>("code"),
};

struct ClaimReply {
  std::string DeviceID;
  std::string DeviceSecret;
  CloudError Error;
};

constexpr json::Field<ClaimReply> kClaimReplyFields[] = {
    json::Member<&ClaimReply::DeviceID>("deviceId"),
    json::Member<&ClaimReply::DeviceSecret>("deviceSecret"),
    json::Member<&ClaimReply::Error, json::ObjectCodec<CloudError, kCloudErrorFields>>("error"),
};

std::string ClaimRequest(const std::string& claim_token, const std::string& name) {
  json::Writer w;
  // Members are written in call order, not sorted; the test expects this exact body.
  w.BeginObject()
      .Field("claimToken", claim_token)
      .Field("name", name)
      .Field("softwareVersion", kEnrollSoftwareVersion);
  w.Key("hardware").BeginObject().Field("platform", "openwrt").EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

Result<sync::Credentials> Enroll(HttpClient& http, std::string_view cloud_url,
                                 const std::string& claim_token, const std::string& name,
                                 const std::string& path, FileOps& files) {
  while (cloud_url.ends_with('/')) cloud_url.remove_suffix(1);
  const std::string base(cloud_url);
  ClaimReply reply;
  Posted posted =
      PostUnsigned(http, base + "/api/v1/device-enrollment/claim", ClaimRequest(claim_token, name),
                   ReplyInto(reply, json::FieldTable<ClaimReply>(kClaimReplyFields)));
  // Status 0 carries a transport failure; its error is returned unchanged.
  if (posted.status == 0) return Fail(*posted.error);
  // A reply that does not decode counts as one without members, not as an error of its own.
  if (posted.error) reply = ClaimReply{};
  // Only the ID is required here; an empty secret is saved and refused later, when the file is
  // loaded.
  if (posted.status >= kFirstFailure || reply.DeviceID.empty()) {
    return Fail("enrollment failed: " + reply.Error.Code);
  }
  sync::Credentials creds{
      .CloudURL = base,
      .DeviceID = reply.DeviceID,
      .DeviceSecret = reply.DeviceSecret,
  };
  TRY(SaveIdentity(path, creds, files));
  return creds;
}

}  // namespace kavro::setup
