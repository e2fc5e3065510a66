/*
 * Turns text into a zlib stream with one compress2 call and back with a streaming inflate loop,
 * with a two-byte header test to tell the two forms apart. Inflate grows its output in steps
 * capped at `max`, so a stream that expands too far fails instead of filling memory.
 */
#include "ledger/deflate.h"

#include <zlib.h>

#include <algorithm>

namespace kavro::ledger {

std::string Deflate(std::string_view text, int level) {
  // compressBound is the most compress2 can write, so one call has room; the string is shrunk to
  // the real size below.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                level) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

bool IsDeflated(std::string_view bytes) {
  // CMF 0x78 (deflate, 32 KiB window) and a check value that makes CMF*256+FLG a multiple of 31.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x78 &&
         ((static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1])) %
                 31 ==
             0;
}

Result<std::string> Inflate(std::string_view bytes, size_t max) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail("inflate: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string text;
  int ret = Z_OK;
  while (ret == Z_OK) {
    const size_t have = text.size();
    if (have >= max) break;
    // Grows by at least 64 KiB, else doubles, never past max: 0 becomes 64 KiB, then 128 KiB, then
    // 256 KiB.
    text.resize(std::min(max, have + std::max<size_t>(64u << 10, have)));
    z.next_out = reinterpret_cast<Bytef*>(text.data() + have);
    z.avail_out = static_cast<uInt>(text.size() - have);
    ret = inflate(&z, Z_NO_FLUSH);
    text.resize(text.size() - z.avail_out);
    if (ret == Z_BUF_ERROR && z.avail_in > 0) ret = Z_OK;  // only room was short
  }
  const bool whole = ret == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  // Z_OK after the loop means it stopped on have >= max with the stream unfinished.
  if (ret == Z_OK) return Fail("inflates past " + std::to_string(max) + " bytes");
  if (!whole) return Fail("damaged or cut short");
  return text;
}

}  // namespace kavro::ledger
