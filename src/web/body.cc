#include "web/body.h"

#include <type_traits>
#include <vector>

#include "core/json_reader.h"

namespace kavro::web {
namespace {

bool ReadInto(json::Reader& r, const BodyField& field) {
  return std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return r.ReadString(*target);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return r.ReadInt64(*target);
        } else {
          return r.ReadBool(*target);
        }
      },
      field.target);
}

}  // namespace

Status ReadBody(const Request& req, std::initializer_list<BodyField> fields) {
  if (!req.headers.Get("content-type").starts_with("application/json")) {
    return Fail("unsupported content type");
  }
  // Decoding a prefix behaves like reading the body through a limit: a value that ends inside
  // it succeeds whatever follows, and one cut off by it fails as malformed.
  std::string_view text = std::string_view(req.body).substr(0, kBodyLimit);
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const BodyField& f : fields) names.push_back(f.name);

  json::Reader r(text);
  if (r.Peek() == json::Reader::Kind::kNull) {
    if (r.Skip()) return Ok();
  } else if (r.BeginObject()) {
    std::string key;
    while (r.NextMember(key)) {
      int i = json::MatchField(key, names);
      if (!(i < 0 ? r.Skip() : ReadInto(r, fields.begin()[i]))) break;
    }
  }
  if (!r.ok()) {
    if (req.body_truncated || req.body.size() > kBodyLimit) return Fail("request body too large");
    return Fail("invalid json body: " + r.error());
  }
  return Ok();
}

}  // namespace kavro::web
