#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::json {

// Finds the field a JSON key belongs to: the first exact match, otherwise the first match that
// ignores ASCII case, otherwise -1.
int MatchField(std::string_view key, std::span<const std::string_view> fields);

// A pull reader over one JSON text, used to decode records straight into their fields: no
// document tree is built, so decoding a large snapshot needs little more memory than its result,
// and raw members can be taken byte for byte.
//
// Every Read* method consumes one value. A JSON null leaves the target unchanged and succeeds (a
// missing or null member reads as the zero value). A value of the wrong type, a number that does
// not fit, or malformed text fails; after the first failure every call fails and `error()` tells
// why. Invalid UTF-8 inside strings reads as U+FFFD.
class Reader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, without consuming it.
  Kind Peek();

  // Objects: BeginObject, then NextMember until it returns false (the "}" is consumed then).
  bool BeginObject();
  bool NextMember(std::string& key);
  // Arrays: BeginArray, then NextElement until it returns false (the "]" is consumed then).
  bool BeginArray();
  bool NextElement();

  bool ReadString(std::string& out);
  bool ReadInt64(int64_t& out);
  bool ReadUint32(uint32_t& out);
  bool ReadBool(bool& out);
  // Consumes one value of any kind.
  bool Skip();
  // Consumes one value and returns its exact source bytes.
  bool ReadRaw(std::string_view& out);

  // True when only white space is left.
  bool AtEnd();
  size_t pos() const { return pos_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records a decoding error found by the caller (e.g. a value out of range).
  bool Fail(std::string_view why);

 private:
  static constexpr size_t kMaxDepth = 64;

  void SkipSpace();
  bool Expect(char c);
  bool ReadNumberText(std::string_view& out);
  bool ParseString(std::string* out);
  bool ReadLiteral(std::string_view word);
  // Parses a value that must be a null; true (consumed) if it was.
  bool TakeNull();

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
  // One entry per open object or array: whether the next member or element is its first.
  std::vector<bool> first_;
};

}  // namespace kavro::json
