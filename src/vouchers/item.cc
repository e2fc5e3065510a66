#include "vouchers/item.h"

#include <array>

#include "core/digest.h"
#include "core/utf8.h"

namespace kavro::vouchers {
namespace {

// Shared with the cloud, which computes the same digest when it issues a voucher; changing it
// makes every voucher already sold unredeemable.
constexpr std::string_view kHashPrefix = "kavro-voucher:";
static_assert(kHashPrefix.size() == 14);

enum Field { kHash, kStatus, kSeconds, kPrice, kExpiresAt };
constexpr std::array<std::string_view, 5> kFields = {"hash", "status", "seconds", "priceCentavos",
                                                     "expiresAt"};

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
unsigned DecodeUtf8(std::string_view s, size_t i, size_t n) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string Hash(std::string_view code) {
  std::string text(kHashPrefix);
  size_t i = 0;
  while (i < code.size()) {
    const size_t n = Utf8Length(code, i);
    if (n == 0) {  // not UTF-8: no character at all, so nothing to keep
      ++i;
      continue;
    }
    unsigned cp = DecodeUtf8(code, i, n);
    i += n;
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    // The only characters outside ASCII whose simple upper-case form is a Latin letter: dotless
    // i and long s.
    if (cp == 0x0131) cp = 'I';
    if (cp == 0x017F) cp = 'S';
    if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) text += static_cast<char>(cp);
  }
  return Sha256Hex(text);
}

void WriteItem(json::Writer& w, const Item& item) {
  w.BeginObject();
  w.Field("hash", item.Hash);
  w.Field("status", item.Status);
  w.Field("seconds", item.Seconds);
  w.Field("priceCentavos", item.PriceCentavos);
  w.OptField("expiresAt", item.ExpiresAt);
  w.EndObject();
}

bool ReadItem(json::Reader& r, Item& out) {
  if (r.Peek() == json::Reader::Kind::kNull) return r.Skip();
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    bool ok = true;
    switch (json::MatchField(key, kFields)) {
      case kHash:
        ok = r.ReadString(out.Hash);
        break;
      case kStatus:
        ok = r.ReadString(out.Status);
        break;
      case kSeconds:
        ok = r.ReadInt64(out.Seconds);
        break;
      case kPrice:
        ok = r.ReadInt64(out.PriceCentavos);
        break;
      case kExpiresAt:
        ok = r.ReadString(out.ExpiresAt);
        break;
      default:
        ok = r.Skip();
    }
    if (!ok) return false;
  }
  return r.ok();
}

bool ReadItems(json::Reader& r, std::vector<Item>& out) {
  if (r.Peek() == json::Reader::Kind::kNull) return r.Skip();
  if (!r.BeginArray()) return false;
  while (r.NextElement()) {
    Item item;
    if (!ReadItem(r, item)) return false;
    out.push_back(std::move(item));
  }
  return r.ok();
}

}  // namespace kavro::vouchers
