/*
 * Implements the pull JSON reader. Peek looks past white space and classifies the next value by
 * its first byte, and every consuming call builds on it. BeginObject/NextMember and
 * BeginArray/NextElement keep one entry per open container in `first_`, which both limits nesting
 * and tells whether a comma is needed. The first failure is stored in `error_`, and every later
 * call then returns false. ReadRaw finds the extent of a value by skipping it. ReadBound routes
 * each bound variable to the codec for its type.
 */
#include "core/json_reader.h"

#include <charconv>
#include <type_traits>

#include "core/utf8.h"

namespace kavro::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int MatchField(std::string_view key, std::span<const std::string_view> fields) {
  return MatchField(key, fields.size(), [&](size_t i) { return fields[i]; });
}

// A null in place of the whole object is consumed and fills nothing. Otherwise each matched member
// is dispatched on the pointer type held in the variant, and the final branch takes bool*.
bool ReadBound(Reader& r, std::span<const BoundField> fields) {
  if (r.Peek() == Reader::Kind::kNull) return r.Skip();
  return ReadMembers(
      r, fields.size(), [&](size_t i) { return fields[i].name; },
      [&](size_t i) {
        return std::visit(
            [&](auto* target) {
              using T = std::remove_pointer_t<decltype(target)>;
              if constexpr (std::is_same_v<T, std::string>) {
                return TextCodec::Read(r, *target);
              } else if constexpr (std::is_same_v<T, int64_t>) {
                return IntCodec::Read(r, *target);
              } else if constexpr (std::is_same_v<T, uint32_t>) {
                return UintCodec::Read(r, *target);
              } else {
                return BoolCodec::Read(r, *target);
              }
            },
            fields[i].target);
      });
}

// Only the first error is kept, with `pos_` at the moment it happened. It always returns false, so
// callers can write `return Fail(...)`.
bool Reader::Fail(std::string_view why) {
  if (error_.empty()) {
    error_ = std::string(why) + " at offset " + std::to_string(pos_);
  }
  return false;
}

// Skips the four JSON white-space bytes only: space, tab, LF and CR.
void Reader::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool Reader::Expect(char c) {
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != c) {
    return Fail(std::string("expected '") + c + "'");
  }
  ++pos_;
  return true;
}

// Looks at one byte only, so "nul" is reported as kNull and fails later in ReadLiteral. After an
// error it returns kInvalid, which makes Skip fail too.
Reader::Kind Reader::Peek() {
  if (!ok()) return Kind::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) return Kind::kEnd;
  switch (text_[pos_]) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return (text_[pos_] == '-' || IsDigit(text_[pos_])) ? Kind::kNumber : Kind::kInvalid;
  }
}

bool Reader::AtEnd() {
  SkipSpace();
  return pos_ >= text_.size();
}

bool Reader::ReadLiteral(std::string_view word) {
  // substr clamps at the end of the text, so a cut-off word such as "tru" compares unequal and
  // fails instead of reading past the end.
  if (text_.substr(pos_, word.size()) != word) return Fail("invalid literal");
  pos_ += word.size();
  return true;
}

bool Reader::TakeNull() {
  if (Peek() != Kind::kNull) return false;
  return ReadLiteral("null");
}

bool Reader::BeginObject() {
  if (!ok()) return false;
  if (Peek() != Kind::kObject) return Fail("expected object");
  // `first_.size()` is the number of open objects and arrays of both kinds together.
  if (first_.size() >= kMaxDepth) return Fail("nesting too deep");
  ++pos_;
  first_.push_back(true);
  return true;
}

// Returns false both at the closing brace and on an error; callers tell them apart with ok(). In
// {"a":1,"b":2} the first member needs no comma and the second does. In {"a":1,} the comma is
// followed by '}', which fails as "expected member name".
bool Reader::NextMember(std::string& key) {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back() && !Expect(',')) return false;
  first_.back() = false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected member name");
  key.clear();
  return ParseString(&key) && Expect(':');
}

bool Reader::BeginArray() {
  if (!ok()) return false;
  if (Peek() != Kind::kArray) return Fail("expected array");
  if (first_.size() >= kMaxDepth) return Fail("nesting too deep");
  ++pos_;
  first_.push_back(true);
  return true;
}

bool Reader::NextElement() {
  if (!ok()) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // In [1,] this returns true after the comma, and the caller's read of the next value then fails
  // at ']'.
  if (!first_.back() && !Expect(',')) return false;
  first_.back() = false;
  return true;
}

// The caller has already seen the opening quote at `pos_`. Plain ASCII is copied run by run. Each
// run stops at a quote, a backslash, a control byte or a non-ASCII byte, and that byte is handled
// below.
bool Reader::ParseString(std::string* out) {
  ++pos_;  // the opening quote
  while (true) {
    size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out) {
      std::string_view chunk = text_.substr(run, pos_ - run);
      // A string that is one plain run and does not fit gets a buffer of exactly its size:
      // appending would round a 17-byte MAC up to 30 bytes, which adds up over a large snapshot.
      if (out->empty() && chunk.size() > out->capacity() && pos_ < text_.size() &&
          text_[pos_] == '"') {
        *out = std::string(chunk);
      } else {
        out->append(chunk);
      }
    }
    if (pos_ >= text_.size()) return Fail("unterminated string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return Fail("control character in string");
    if (c >= 0x80) {
      // When Utf8Length gives 0, only the one byte at `pos_` becomes U+FFFD and the scan resumes
      // at the next byte.
      size_t n = Utf8Length(text_, pos_);
      if (n == 0) {
        if (out) AppendUtf8(*out, 0xFFFD);
        ++pos_;
      } else {
        if (out) out->append(text_.substr(pos_, n));
        pos_ += n;
      }
      continue;
    }
    // A backslash escape.
    if (pos_ + 1 >= text_.size()) return Fail("unterminated string");
    char e = text_[pos_ + 1];
    pos_ += 2;
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail("invalid escape");
    }
    if (simple) {
      if (out) *out += simple;
      continue;
    }
    // Reads exactly four hex digits and moves `pos_` only when all four are valid.
    auto hex4 = [&](unsigned& v) {
      if (pos_ + 4 > text_.size()) return false;
      v = 0;
      for (int k = 0; k < 4; ++k) {
        int h = HexDigitValue(text_[pos_ + k]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<unsigned>(h);
      }
      pos_ += 4;
      return true;
    };
    unsigned cp;
    if (!hex4(cp)) return Fail("invalid unicode escape");
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      size_t save = pos_;
      pos_ += 2;
      unsigned lo;
      if (!hex4(lo)) return Fail("invalid unicode escape");
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        pos_ = save;  // a lone high surrogate; the next escape stands on its own
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (out) AppendUtf8(*out, cp);
  }
}

// A null leaves `out` as it was. `out` is cleared only once a string is known to follow.
bool Reader::ReadString(std::string& out) {
  if (!ok()) return false;
  if (TakeNull()) return true;
  if (Peek() != Kind::kString) return Fail("expected string");
  out.clear();
  return ParseString(&out);
}

// Checks the JSON number grammar: an optional minus, then a lone 0 or a run of digits, then an
// optional fraction and exponent. "01" is read as "0" and leaves "1" behind for the next call to
// reject. A bare "-" fails here.
bool Reader::ReadNumberText(std::string_view& out) {
  SkipSpace();
  size_t start = pos_;
  auto digits = [&] {
    size_t from = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return Fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return Fail("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return Fail("invalid number");
  }
  out = text_.substr(start, pos_ - start);
  return true;
}

namespace {

// Reads one integer of type T by the Read* rules; `range_error` says what a number that does not
// fit (or is not whole) fails with.
template <class T>
bool ReadInteger(Reader& r, T& out, std::string_view range_error) {
  if (!r.ok()) return false;
  if (r.Peek() == Reader::Kind::kNull) return r.Skip();
  if (r.Peek() != Reader::Kind::kNumber) return r.Fail("expected number");
  std::string_view num;
  // `num` is the number's exact text. from_chars must consume all of it, so "1.5" and "1e3" fail
  // with `range_error`. So do values that overflow T, and "-1" for uint32_t.
  if (!r.ReadRaw(num)) return false;
  T v;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec != std::errc() || res.ptr != num.data() + num.size()) return r.Fail(range_error);
  // `out` is written only after the whole conversion succeeds.
  out = v;
  return true;
}

}  // namespace

bool Reader::ReadInt64(int64_t& out) {
  return ReadInteger(*this, out, "number is not a 64-bit integer");
}

bool Reader::ReadUint32(uint32_t& out) {
  return ReadInteger(*this, out, "number is not an unsigned 32-bit integer");
}

bool Reader::ReadBool(bool& out) {
  if (!ok()) return false;
  if (TakeNull()) return true;
  if (Peek() != Kind::kBool) return Fail("expected bool");
  // Peek has already skipped white space, so this byte is 't' or 'f'.
  if (text_[pos_] == 't') {
    if (!ReadLiteral("true")) return false;
    out = true;
  } else {
    if (!ReadLiteral("false")) return false;
    out = false;
  }
  return true;
}

// Recurses once per level of nesting, and the depth check in BeginObject and BeginArray bounds
// that at kMaxDepth.
bool Reader::Skip() {
  if (!ok()) return false;
  switch (Peek()) {
    case Kind::kNull:
      return ReadLiteral("null");
    case Kind::kBool: {
      bool b;
      return ReadBool(b);
    }
    case Kind::kNumber: {
      std::string_view num;
      return ReadNumberText(num);
    }
    case Kind::kString:
      return ParseString(nullptr);
    case Kind::kArray:
      if (!BeginArray()) return false;
      // The loop ends at ']' or on an error; ok() tells which.
      while (NextElement()) {
        if (!Skip()) return false;
      }
      return ok();
    case Kind::kObject: {
      if (!BeginObject()) return false;
      std::string key;
      while (NextMember(key)) {
        if (!Skip()) return false;
      }
      return ok();
    }
    case Kind::kEnd:
      return Fail("unexpected end of input");
    case Kind::kInvalid:
      break;
  }
  return Fail("invalid value");
}

bool Reader::ReadRaw(std::string_view& out) {
  if (!ok()) return false;
  // White space is skipped before `start` is taken, so the raw bytes begin at the value itself.
  // Skip stops right after the value, so no trailing white space is included either.
  SkipSpace();
  size_t start = pos_;
  if (!Skip()) return false;
  out = text_.substr(start, pos_ - start);
  return true;
}

}  // namespace kavro::json
