#include "core/ids.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/digest.h"

namespace kavro {
namespace {

// Ids and keys must never be predictable, and the source failing means the system cannot make
// any; stopping is safer than handing out weak values.
void RandomBytes(unsigned char* out, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "kavrod: the random source failed\n");
    std::abort();
  }
}

}  // namespace

std::string ISO(SysTime t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::string UUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex = HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8);
  out += '-';
  out.append(hex, 8, 4);
  out += '-';
  out.append(hex, 12, 4);
  out += '-';
  out.append(hex, 16, 4);
  out += '-';
  out.append(hex, 20, 12);
  return out;
}

std::string RandomCode(size_t n, std::string_view alphabet) {
  const size_t k = alphabet.size();
  // Bytes at or above the largest multiple of k are drawn again, so that no character is more
  // likely than another.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(k);
  std::string out;
  out.reserve(n);
  unsigned char b[32];
  while (out.size() < n) {
    RandomBytes(b, sizeof b);
    for (unsigned char c : b) {
      if (c >= limit || out.size() == n) continue;
      out += alphabet[c % k];
    }
  }
  return out;
}

std::string RandomToken(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0) RandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), n);
  return HexLower(bytes);
}

}  // namespace kavro
