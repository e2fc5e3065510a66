#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::json {

struct WriterOptions {
  // HTTP replies escape <, > and & so a reply can never be read as markup.
  bool html_escape = false;
  // 0 writes compact JSON; otherwise members and elements go on their own lines, this many
  // spaces per level, with ": " after keys.
  int indent = 0;
};

// Appends `s` as a JSON string literal. Invalid UTF-8 becomes U+FFFD so that every line we write
// can be read back; U+2028 and U+2029 are escaped.
void AppendString(std::string& out, std::string_view s, bool html_escape = false);

// `text`, or nullopt when it is empty: for members where the empty text means "not known" and
// NullableField writes null.
inline std::optional<std::string_view> NonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A streaming writer that places commas, colons and indentation itself. It does not check that
// the calls form a valid document; callers build documents from fixed code paths.
class Writer {
 public:
  explicit Writer(WriterOptions options = {}) : opt_(options) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes `json`, which must already be one complete JSON value, byte for byte.
  Writer& Raw(std::string_view json);
  // Raw, or null when `json` is empty (which no JSON value is).
  Writer& RawOrNull(std::string_view json) { return json.empty() ? Null() : Raw(json); }

  // Members. The Opt forms leave the member out when the value is empty, zero or false.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, uint32_t v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  template <class T>
  Writer& OptField(std::string_view key, const T& v) {
    if (IsEmpty(v)) return *this;
    return Field(key, v);
  }
  // A value that may be absent: nullopt is written as null, anything else as Field writes it.
  template <class T>
  Writer& NullableField(std::string_view key, const std::optional<T>& v) {
    if (!v) return Key(key).Null();
    return Field(key, *v);
  }
  // A list that was never filled (nullopt) is written as null, an empty one as [].
  template <class T>
  Writer& ListField(std::string_view key, const std::optional<std::vector<T>>& list) {
    Key(key);
    if (!list) return Null();
    BeginArray();
    for (const T& v : *list) Value(v);
    return EndArray();
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  static bool IsEmpty(std::string_view v) { return v.empty(); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool IsEmpty(int64_t v) { return v == 0; }
  static bool IsEmpty(uint32_t v) { return v == 0; }
  static bool IsEmpty(uint64_t v) { return v == 0; }
  static bool IsEmpty(bool v) { return !v; }

  Writer& Value(const std::string& v) { return String(v); }
  Writer& Value(int64_t v) { return Int(v); }
  Writer& Value(uint32_t v) { return Uint(v); }

  void BeforeValue();
  void NewLine(size_t depth);

  WriterOptions opt_;
  std::string out_;
  // One entry per open object or array: whether it holds anything yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace kavro::json
