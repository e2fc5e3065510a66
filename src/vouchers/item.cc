#include "vouchers/item.h"

#include <iterator>

#include "core/digest.h"
#include "core/ids.h"
#include "core/utf8.h"

namespace kavro::vouchers {
namespace {

// Shared with the cloud, which computes the same digest when it issues a voucher; changing it
// makes every voucher already sold unredeemable.
constexpr std::string_view kHashPrefix = "kavro-voucher:";
static_assert(kHashPrefix.size() == 14);

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
unsigned DecodeUtf8(std::string_view s, size_t i, size_t n) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

constexpr json::Field<Item> kItemFields[7] = {
    json::Member<&Item::Hash>("hash"),
    json::Member<&Item::Status>("status"),
    json::Member<&Item::Seconds>("seconds"),
    json::Member<&Item::PriceCentavos>("priceCentavos"),
    json::Member<&Item::ExpiresAt>("expiresAt", json::kOmitEmpty),
    json::Member<&Item::Batch>("localBatch", json::kOmitEmpty),
    json::Member<&Item::GoneAt>("goneAt", json::kOmitEmpty),
};
// The table's size is fixed in the header; a field left out here would be an empty entry.
static_assert(!kItemFields[std::size(kItemFields) - 1].name.empty());

constexpr json::Field<Batch> kBatchFields[6] = {
    json::Member<&Batch::BatchID>("batchId"),
    json::Member<&Batch::CreatedAt>("createdAt"),
    json::Member<&Batch::Count>("count"),
    json::Member<&Batch::Seconds>("seconds"),
    json::Member<&Batch::PriceCentavos>("priceCentavos"),
    json::Member<&Batch::ExpiresAt>("expiresAt", json::kOmitEmpty),
};
static_assert(!kBatchFields[std::size(kBatchFields) - 1].name.empty());

std::string NewCode() { return RandomCode(kCodeLength, kCodeAlphabet); }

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

void WriteItem(json::Writer& w, const Item& item) { ItemCodec::Write(w, item); }

bool ReadItem(json::Reader& r, Item& out) { return ItemCodec::Read(r, out); }

bool ReadItems(json::Reader& r, std::vector<Item>& out) {
  std::vector<Item> page;
  if (!json::ListCodec<ItemCodec>::Read(r, page)) return false;
  out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  return true;
}

}  // namespace kavro::vouchers
