/*
 * Turns the firmware tool's configuration archive into a backup that leaves the daemon's secrets
 * behind. BackupConfig has the tool write a gzip-compressed tar into a scratch directory, and
 * Filter streams it through Inflate into a TarFilter. The filter reassembles 512-byte headers
 * across piece boundaries, asks Rules for a verdict on each entry's name, and copies, skips or
 * rewrites the entry. Long-name and pax headers are held until the entry they describe is judged,
 * and the settings file is held so its header can be rewritten after blanking. The kept stream is
 * gzipped again, bounded, and returned as base64 with its SHA-256.
 */
#include "care/backup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "care/programs.h"
#include "care/redact.h"
#include "core/base64.h"
#include "core/digest.h"

namespace kavro::care {
namespace {

constexpr size_t kMaxFailureOutput = 300;
// The tar record size: each header is one block and each entry's data is padded to whole blocks.
constexpr size_t kBlock = 512;
constexpr size_t kReadChunk = 16 * 1024;
// Long names and extended headers are a few hundred bytes; more is not a configuration archive.
constexpr size_t kMaxMetaBytes = 64 * 1024;
// Also read by Rules::Judge, which drops any entry with a path piece starting with it, so an
// earlier run's scratch directory never goes into a new backup.
constexpr char kScratchPrefix[] = "kavro-cfg-";

// A directory made by mkdtemp and removed with everything in it when the owner goes.
class ScratchDir {
 public:
  // mkdtemp replaces the trailing XXXXXX of templ in place, so templ holds the created path
  // afterwards; errno is saved before the message is built.
  static Result<ScratchDir> Make(const std::string& base) {
    std::string templ = base + "/" + kScratchPrefix + "XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      const int err = errno;
      return FailErrno("mkdtemp " + base, err);
    }
    return ScratchDir(std::move(templ));
  }
  // The moved-from object keeps an empty path, which its destructor treats as nothing to remove,
  // so only one owner deletes the directory.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;  // nothing is left to tell about a scratch directory that stays
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::unexpected<Error> Unreadable(std::string_view why) {
  return Fail("backup archive unreadable: " + std::string(why));
}

// `path` without leading "/" and "./" pieces and without trailing "/", as tar names are compared.
std::string Relative(std::string_view path) {
  for (;;) {
    if (path.starts_with('/')) {
      path.remove_prefix(1);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else {
      break;
    }
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path == ".") return {};
  return std::string(path);
}

// An empty dir matches nothing. The byte after the prefix must be "/": "srv/data-old/kept" is not
// within "srv/data", while "srv/data/x" and "srv/data" itself are.
bool Within(std::string_view path, std::string_view dir) {
  return !dir.empty() && (path == dir || (path.starts_with(dir) && path.size() > dir.size() &&
                                          path[dir.size()] == '/'));
}

enum class Verdict { kKeep, kDrop, kBlank };

// What becomes of the entry at `name`, compared with the scope's paths in tar form.
class Rules {
 public:
  explicit Rules(const BackupScope& scope)
      : own_dir_(Relative(scope.own_dir)), env_file_(Relative(scope.env_file)) {
    for (const std::string& p : scope.left_out) {
      if (std::string rel = Relative(p); !rel.empty()) left_out_.push_back(std::move(rel));
    }
  }

  // Looks at each "/"-separated piece; the loop runs while start <= size so the last piece is
  // checked too. For "a/b" the pieces are "a" and "b", then start becomes 4 and the loop ends.
  Result<Verdict> Judge(std::string_view raw) const {
    const std::string name = Relative(raw);
    size_t start = 0;
    bool scratch = false;
    while (start <= name.size()) {
      const size_t end = std::min(name.find('/', start), name.size());
      const std::string_view piece = std::string_view(name).substr(start, end - start);
      // A name that climbs out of where it is unpacked could stand for any file.
      if (piece == "..") return Unreadable("name with ..");
      scratch = scratch || piece.starts_with(kScratchPrefix);
      start = end + 1;
    }
    // Order matters: scratch entries go first, and the settings file is matched before the own
    // directory so it escapes that directory's drop; left-out paths come last.
    if (scratch) return Verdict::kDrop;
    if (!env_file_.empty() && name == env_file_) return Verdict::kBlank;
    if (name != own_dir_ && Within(name, own_dir_)) return Verdict::kDrop;
    for (const std::string& p : left_out_) {
      if (Within(name, p)) return Verdict::kDrop;
    }
    return Verdict::kKeep;
  }

 private:
  std::string own_dir_;
  std::string env_file_;
  std::vector<std::string> left_out_;
};

// A NUL-terminated field of a tar header.
std::string_view Field(std::string_view header, size_t offset, size_t size) {
  std::string_view f = header.substr(offset, size);
  return f.substr(0, std::min(f.find('\0'), f.size()));
}

// Accepts leading spaces, then octal digits ended by a space or NUL; an all-NUL field gives 0 and
// any other byte fails. Example: "0000644\0" gives 420.
std::optional<uint64_t> Octal(std::string_view header, size_t offset, size_t size) {
  uint64_t v = 0;
  bool digits = false;
  for (char c : header.substr(offset, size)) {
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '7') {
      if (c == '\0' || c == ' ') break;
      return std::nullopt;  // base-256 sizes (8 GiB and up) have no place in a backup either
    }
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    digits = true;
  }
  return v;
}

// Sums the unsigned bytes of a whole block, counting the 8-byte checksum field at 148 as spaces so
// the stored sum does not count itself.
uint64_t Checksum(std::string_view header) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum;
}

// Writes `v` in octal, zero-filled and NUL-terminated, into the field.
void PutOctal(std::string& header, size_t offset, size_t size, uint64_t v) {
  for (size_t i = size - 1; i-- > 0; v >>= 3) header[offset + i] = static_cast<char>('0' + (v & 7));
  header[offset + size - 1] = '\0';
}

// Rounds up to whole blocks: 0 gives 0, 1 and 512 give 512, 513 gives 1024.
size_t Padded(uint64_t n) { return static_cast<size_t>((n + kBlock - 1) / kBlock * kBlock); }

// The "path" record of a pax extended header, if any. A "size" record would move where the next
// header starts, which this reader does not follow.
Result<std::optional<std::string>> PaxPath(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty() && data.front() != '\0') {
    const size_t space = data.find(' ');
    size_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || len > kMaxMetaBytes) return Unreadable("bad extended header");
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (space == std::string_view::npos || len < space + 2 || len > data.size()) {
      return Unreadable("bad extended header");
    }
    const std::string_view record = data.substr(space + 1, len - space - 2);  // without "\n"
    if (record.starts_with("size=")) return Unreadable("extended size");
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

// Reads a tar stream handed over in pieces and keeps what the rules let through: entries whole,
// with the long-name headers that precede them, and the settings file rewritten.
class TarFilter {
 public:
  explicit TarFilter(const Rules& rules) : rules_(rules) {}

  // Input may be split anywhere. While need_ > 0 the bytes are the current entry's data and go to
  // the sink; otherwise they fill header_ up to a block, which Header then reads. After the end
  // block any further input is ignored.
  Status Feed(std::string_view in) {
    while (!in.empty() && !ended_) {
      if (need_ > 0) {
        const size_t take = std::min(need_, in.size());
        if (sink_ == Sink::kOut) TRY(Emit(in.substr(0, take)));
        if (sink_ == Sink::kHold) held_.append(in.substr(0, take));
        in.remove_prefix(take);
        need_ -= take;
        if (need_ == 0) TRY(EndOfData());
        continue;
      }
      const size_t take = std::min(kBlock - header_.size(), in.size());
      header_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (header_.size() == kBlock) TRY(Header());
    }
    return Ok();
  }

  // The kept entries and the end-of-archive blocks.
  Result<std::string> Finish() {
    // ended_ is set only by an all-zero header block, so a stream that stops before one fails; two
    // zero blocks are appended as the end-of-archive marker.
    if (!ended_) return Unreadable("cut short");
    return std::move(out_) + std::string(2 * kBlock, '\0');
  }

 private:
  enum class Sink { kSkip, kOut, kHold };
  enum class Held { kNone, kMeta, kBlank };

  Status Header() {
    std::string header = std::move(header_);
    header_.clear();
    if (header.find_first_not_of('\0') == std::string::npos) {
      ended_ = true;
      return Ok();
    }
    const std::optional<uint64_t> sum = Octal(header, 148, 8);
    const std::optional<uint64_t> size = Octal(header, 124, 12);
    if (!sum || *sum != Checksum(header)) return Unreadable("bad header");
    if (!size) return Unreadable("bad size");
    const char type = header[156];
    // GNU long name (L) and long link (K) headers and pax per-file (x) and global (g) headers are
    // gathered, header and padded data, in meta_raw_. They go out just before the entry they
    // describe when it is kept and are discarded with it when it is dropped. Each one's size and
    // the total gathered so far are bounded by kMaxMetaBytes.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (*size > kMaxMetaBytes || meta_raw_.size() > kMaxMetaBytes) {
        return Unreadable("long header");
      }
      meta_raw_ += header;
      return Expect(Padded(*size), Sink::kHold, Held::kMeta, *size, type);
    }
    std::string name(Field(header, 0, 100));
    // Only a magic of exactly "ustar" before a NUL joins the 155-byte prefix at 345; a GNU
    // header's magic ends in a space and is not read this way.
    if (Field(header, 257, 6) == "ustar") {  // POSIX form: a prefix may hold the leading part
      if (std::string_view prefix = Field(header, 345, 155); !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
      }
    }
    if (long_name_) name = *long_name_;
    if (pax_path_) name = *pax_path_;
    Verdict verdict = TRY(rules_.Judge(name));
    // A hard link to a left-out file restores nothing without it.
    if (type == '1' && verdict == Verdict::kKeep)
      verdict = TRY(rules_.Judge(Field(header, 157, 100)));
    // Link, symlink, device, directory and fifo entries ('1' to '6') carry no data whatever their
    // size field says.
    const bool has_data = !(type >= '1' && type <= '6');
    const uint64_t data = has_data ? *size : 0;
    // The gathered metadata, long name and pax path belong to this entry only; all three are taken
    // or reset here so nothing carries over to the next header.
    std::string meta = std::move(meta_raw_);
    const bool named_by_pax = pax_path_.has_value();
    meta_raw_.clear();
    long_name_.reset();
    pax_path_.reset();
    if (verdict == Verdict::kBlank && (type == '0' || type == '\0' || type == '7')) {
      // The rewritten entry carries a header of its own; a name only a pax record holds would
      // be lost with the pax header's other records.
      if (named_by_pax) return Unreadable("settings file named by an extended header");
      if (data > static_cast<uint64_t>(kMaxBackupUnpackedBytes)) return TooLarge(data);
      blank_header_ = std::move(meta) + header;
      return Expect(Padded(data), Sink::kHold, Held::kBlank, data, type);
    }
    if (verdict == Verdict::kDrop)
      return Expect(Padded(data), Sink::kSkip, Held::kNone, data, type);
    TRY(Emit(meta));
    TRY(Emit(header));
    return Expect(Padded(data), Sink::kOut, Held::kNone, data, type);
  }

  // Sets up the data of the entry whose header was just read: `padded` bytes to `sink`.
  Status Expect(size_t padded, Sink sink, Held held, uint64_t size, char type) {
    // Zero padded bytes means no data follows, so the entry is completed at once; a settings file
    // of size 0 is still rewritten.
    need_ = padded;
    sink_ = sink;
    held_kind_ = held;
    held_size_ = static_cast<size_t>(size);
    held_type_ = type;
    held_.clear();
    if (need_ == 0) return EndOfData();
    return Ok();
  }

  Status EndOfData() {
    const Held kind = std::exchange(held_kind_, Held::kNone);
    if (kind == Held::kMeta) {
      // data is the payload without padding; meta_raw_ takes the padded bytes so the gathered
      // headers stay whole blocks.
      std::string data = held_.substr(0, held_size_);
      meta_raw_ += held_;
      if (held_type_ == 'L') long_name_ = std::string(Field(data, 0, data.size()));
      if (held_type_ == 'x') {
        if (std::optional<std::string> path = TRY(PaxPath(data))) pax_path_ = std::move(path);
      }
    } else if (kind == Held::kBlank) {
      const std::string text = BlankSecretSettings(std::string_view(held_).substr(0, held_size_));
      std::string header = blank_header_.substr(blank_header_.size() - kBlock);
      TRY(Emit(std::string_view(blank_header_).substr(0, blank_header_.size() - kBlock)));
      // The size field is set before the checksum is recomputed, since the sum covers it. A width
      // of 7 writes six digits and a NUL at 154, then byte 155 becomes a space; Checksum counts
      // 148 to 155 as spaces, so the old value does not matter.
      PutOctal(header, 124, 12, text.size());
      PutOctal(header, 148, 7, Checksum(header));
      header[155] = ' ';
      TRY(Emit(header));
      TRY(Emit(text));
      TRY(Emit(std::string(Padded(text.size()) - text.size(), '\0')));
    }
    held_.clear();
    return Ok();
  }

  // Every write to out_ passes here, and the bound counts the two end blocks Finish appends, so a
  // finished stream never exceeds kMaxBackupUnpackedBytes.
  Status Emit(std::string_view bytes) {
    out_.append(bytes);
    if (out_.size() + 2 * kBlock > static_cast<size_t>(kMaxBackupUnpackedBytes)) {
      return TooLarge(out_.size() + 2 * kBlock);
    }
    return Ok();
  }

  static std::unexpected<Error> TooLarge(uint64_t n) {
    return Fail("backup size " + std::to_string(n) + " unpacked out of range");
  }

  const Rules& rules_;
  std::string out_;
  std::string header_;
  bool ended_ = false;
  size_t need_ = 0;
  Sink sink_ = Sink::kSkip;
  Held held_kind_ = Held::kNone;
  size_t held_size_ = 0;
  char held_type_ = 0;
  std::string held_;
  std::string meta_raw_;
  std::string blank_header_;
  std::optional<std::string> long_name_;
  std::optional<std::string> pax_path_;
};

// Unpacks the gzip file read from `file` into `filter`, a piece at a time.
Status Inflate(File& file, TarFilter& filter, const std::stop_token& stop) {
  // Window bits 15 + 16 accept only a gzip wrapper; the End guard calls inflateEnd on every
  // return.
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Unreadable("no memory");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // On the heap: the command thread's stack is 128 KiB on the router.
  std::vector<char> in(kReadChunk);
  std::vector<char> out(4 * kReadChunk);
  int64_t unpacked = 0;
  int ret = Z_OK;
  // Reads a chunk, then inflates it into out until the chunk is used up, feeding each piece to the
  // filter. A read of 0 bytes before the stream end fails; a stop request is checked once per
  // chunk.
  while (ret != Z_STREAM_END) {
    if (stop.stop_requested()) return Fail("cancelled");
    const size_t n = TRY(file.Read(in.data(), in.size()));
    if (n == 0) return Unreadable("cut short");
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && ret != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&z, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END) return Unreadable("not gzip data");
      const size_t got = out.size() - z.avail_out;
      unpacked += static_cast<int64_t>(got);
      // Counts every inflated byte, including those of skipped entries: 70,000,000 zero bytes pass
      // 67,108,864 and fail.
      if (unpacked > kMaxToolUnpackedBytes) {
        return Unreadable("over " + std::to_string(kMaxToolUnpackedBytes) + " bytes unpacked");
      }
      TRY(filter.Feed(std::string_view(out.data(), got)));
    }
  }
  return Ok();
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: no memory");
  }
  // deflateBound leaves room for the whole result, so one deflate call with Z_FINISH completes the
  // stream; out is then cut to what was written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) return Fail("gzip: failed");
  return out;
}

// The tool's archive at `path`, holding only what `scope` lets through, compressed again.
Result<std::string> Filter(const std::string& path, const BackupScope& scope,
                           const std::stop_token& stop, FileOps& files) {
  std::unique_ptr<File> file = TRY(files.Open(path, O_RDONLY, 0));
  const Rules rules(scope);
  TarFilter filter(rules);
  // The file is closed before either result is checked, so it is closed even after a failed read;
  // a read error is reported ahead of a close error.
  Status read = Inflate(*file, filter, stop);
  Status closed = file->Close();
  TRY(read);
  TRY(closed);
  std::string tar = TRY(filter.Finish());
  return Gzip(tar);
}

// Case-insensitive substring test: "api_key" matches KEY and "MY_PASSWORD" matches PASS, while
// "KAVRO_CREDENTIALS_FILE" matches none.
bool SecretName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"KEY", "PSK", "PASS", "SECRET", "TOKEN"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Works line by line, each with its newline. A name is the bytes after any leading "#", spaces and
// tabs up to the first "="; it must be non-empty and only letters, digits and "_". So a comment
// whose text before "=" holds spaces stays, and "=token" stays.
std::string BlankSecretSettings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line =
        text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    const size_t start = line.find_first_not_of("# \t");
    const size_t eq = line.find('=');
    bool name = start != std::string_view::npos && eq != std::string_view::npos && eq > start;
    for (size_t i = start; name && i < eq; ++i) {
      name = std::isalnum(static_cast<unsigned char>(line[i])) != 0 || line[i] == '_';
    }
    // A matching line keeps everything through "=" plus its newline; the value, a "\r" included,
    // is dropped, so "# KAVRO_CLOUD_SECRET=s\r\n" becomes "# KAVRO_CLOUD_SECRET=\n".
    if (name && SecretName(line.substr(start, eq - start))) {
      out.append(line.substr(0, eq + 1));
      if (line.ends_with('\n')) out += '\n';
    } else {
      out.append(line);
    }
  }
  return out;
}

Result<Backup> BackupConfig(const std::string& sysupgrade, std::chrono::milliseconds limit,
                            const std::string& temp_base, const BackupScope& scope,
                            std::stop_token stop, FileOps& files) {
  // The scratch directory lives until this function returns, so the tool's archive is removed on
  // every way out.
  ScratchDir dir = TRY(ScratchDir::Make(temp_base));
  const std::string archive_path = dir.path() + "/backup.tar.gz";
  FixedRun run = RunFixed({sysupgrade, "-b", archive_path}, limit, stop);
  if (!run.status) {
    return Fail("sysupgrade -b: " + run.status.error().text() + " " +
                KeepTail(run.output, kMaxFailureOutput));
  }
  const std::string archive = TRY(Filter(archive_path, scope, stop, files));
  const auto size = static_cast<int64_t>(archive.size());
  // This bound is on the compressed bytes; the unpacked bound was applied by the filter.
  if (size > kMaxBackupBytes) return Fail("backup size " + std::to_string(size) + " out of range");
  return Backup{
      .archive_b64 = Base64Encode(archive), .sha256 = Sha256Hex(archive), .size_bytes = size};
}

}  // namespace kavro::care
