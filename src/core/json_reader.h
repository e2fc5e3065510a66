#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_writer.h"
#include "core/text.h"

namespace kavro::json {

// Finds the field a JSON key belongs to among `count` fields whose names `name_of(i)` gives: the
// first exact match, otherwise the first match that ignores ASCII case, otherwise -1.
template <class NameOf>
int MatchField(std::string_view key, size_t count, NameOf name_of) {
  for (size_t i = 0; i < count; ++i) {
    if (name_of(i) == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (EqualFold(name_of(i), key)) return static_cast<int>(i);
  }
  return -1;
}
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

// Reads the members of one object: a member whose key matches field i (MatchField rules) is read
// by `read_field(i)`, any other is skipped. Fails unless the value is an object.
template <class NameOf, class ReadField>
bool ReadMembers(Reader& r, size_t count, NameOf name_of, ReadField read_field) {
  if (!r.BeginObject()) return false;
  std::string key;
  while (r.NextMember(key)) {
    const int i = MatchField(key, count, name_of);
    if (!(i < 0 ? r.Skip() : read_field(static_cast<size_t>(i)))) return false;
  }
  return r.ok();
}

// ---- Field tables ----
//
// A record, configuration or snapshot is declared once as a table of fields that both the reader
// and the writer go through, for example
//   constexpr json::Field<Rate> kRateFields[] = {
//       json::Member<&Rate::AmountCentavos>("amountCentavos"),
//       json::Member<&Rate::Seconds>("seconds"),
//       json::Member<&Rate::Label>("label", json::kOmitEmpty),
//   };
// Reading: keys match by MatchField, unknown keys are skipped, a null member leaves its field as
// it was (a null list or optional is emptied), a value of the wrong kind fails. Writing: fields in
// table order, those marked kOmitEmpty left out when empty, zero or false.

enum Presence : bool { kAlways = false, kOmitEmpty = true };

template <class T>
struct Field {
  std::string_view name;
  bool (*read)(Reader&, T&);
  void (*write)(Writer&, const T&);
  bool (*empty)(const T&);  // null for a field that is always written
};

template <class T>
using FieldTable = std::span<const Field<T>>;

template <class T>
bool ReadObject(Reader& r, T& out, FieldTable<T> fields) {
  return ReadMembers(
      r, fields.size(), [&](size_t i) { return fields[i].name; },
      [&](size_t i) { return fields[i].read(r, out); });
}

// Writes the members of `v` into an object that the caller has begun.
template <class T>
void WriteMembers(Writer& w, const T& v, FieldTable<T> fields) {
  for (const Field<T>& f : fields) {
    if (f.empty && f.empty(v)) continue;
    w.Key(f.name);
    f.write(w, v);
  }
}

template <class T>
void WriteObject(Writer& w, const T& v, FieldTable<T> fields) {
  w.BeginObject();
  WriteMembers(w, v, fields);
  w.EndObject();
}

// Codecs: how one kind of value is read, written and found empty. A field is a codec applied to a
// member; codecs compose for lists, maps and optional values.
struct TextCodec {
  using Value = std::string;
  static bool Read(Reader& r, Value& v) { return r.ReadString(v); }
  static void Write(Writer& w, const Value& v) { w.String(v); }
  static bool Empty(const Value& v) { return v.empty(); }
};

struct IntCodec {
  using Value = int64_t;
  static bool Read(Reader& r, Value& v) { return r.ReadInt64(v); }
  static void Write(Writer& w, Value v) { w.Int(v); }
  static bool Empty(Value v) { return v == 0; }
};

struct UintCodec {
  using Value = uint32_t;
  static bool Read(Reader& r, Value& v) { return r.ReadUint32(v); }
  static void Write(Writer& w, Value v) { w.Uint(v); }
  static bool Empty(Value v) { return v == 0; }
};

struct BoolCodec {
  using Value = bool;
  static bool Read(Reader& r, Value& v) { return r.ReadBool(v); }
  static void Write(Writer& w, Value v) { w.Bool(v); }
  static bool Empty(Value v) { return !v; }
};

// A JSON value kept as its exact source bytes and written back unchanged; a null is kept as its
// four bytes.
struct RawCodec {
  using Value = std::string;
  static bool Read(Reader& r, Value& v) {
    std::string_view raw;
    if (!r.ReadRaw(raw)) return false;
    v.assign(raw);
    return true;
  }
  static void Write(Writer& w, const Value& v) { w.Raw(v); }
  static bool Empty(const Value& v) { return v.empty(); }
};

enum NullObject : bool { kNullLeavesAsIs = false, kNullRefused = true };

// A nested record with its own table. A null in its place leaves it as it was, unless refused.
template <class T, const auto& kTable, NullObject kNull = kNullLeavesAsIs>
struct ObjectCodec {
  using Value = T;
  static bool Read(Reader& r, Value& v) {
    if (!kNull && r.Peek() == Reader::Kind::kNull) return r.Skip();
    return ReadObject(r, v, FieldTable<T>(kTable));
  }
  static void Write(Writer& w, const Value& v) { WriteObject(w, v, FieldTable<T>(kTable)); }
  static bool Empty(const Value&) { return false; }
};

// A value that may be absent: null reads as absent and absence is written as null.
template <class C>
struct OptionalCodec {
  using Value = std::optional<typename C::Value>;
  static bool Read(Reader& r, Value& v) {
    if (r.Peek() == Reader::Kind::kNull) {
      v.reset();
      return r.Skip();
    }
    return C::Read(r, v.emplace());
  }
  static void Write(Writer& w, const Value& v) {
    if (!v) {
      w.Null();
    } else {
      C::Write(w, *v);
    }
  }
  static bool Empty(const Value& v) { return !v; }
};

// A list; each element starts as its zero value, so a null element reads as that. A null list
// reads as empty.
template <class C>
struct ListCodec {
  using Value = std::vector<typename C::Value>;
  static bool Read(Reader& r, Value& v) {
    v.clear();
    if (r.Peek() == Reader::Kind::kNull) return r.Skip();
    if (!r.BeginArray()) return false;
    while (r.NextElement()) {
      if (!C::Read(r, v.emplace_back())) return false;
    }
    return r.ok();
  }
  static void Write(Writer& w, const Value& v) {
    w.BeginArray();
    for (const auto& e : v) C::Write(w, e);
    w.EndArray();
  }
  static bool Empty(const Value& v) { return v.empty(); }
};

// A map from text keys to values, written in ascending key order. Written maps list their keys in
// order, so each entry read goes in at the end without a search; a key given twice keeps its last
// value. A null map reads as empty.
template <class C>
struct MapCodec {
  using Value = std::map<std::string, typename C::Value>;
  static bool Read(Reader& r, Value& v) {
    v.clear();
    if (r.Peek() == Reader::Kind::kNull) return r.Skip();
    if (!r.BeginObject()) return false;
    std::string key;
    while (r.NextMember(key)) {
      const size_t before = v.size();
      auto it = v.emplace_hint(v.end(), key, typename C::Value{});
      if (v.size() == before) it->second = typename C::Value{};
      if (!C::Read(r, it->second)) return false;
    }
    return r.ok();
  }
  static void Write(Writer& w, const Value& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      C::Write(w, e);
    }
    w.EndObject();
  }
  static bool Empty(const Value& v) { return v.empty(); }
};

// The codec of a member by its type: text, integers, bool, and lists, optional values and maps of
// those. Raw members and nested records name their codec.
template <class V>
struct CodecFor;
template <>
struct CodecFor<std::string> {
  using type = TextCodec;
};
template <>
struct CodecFor<int64_t> {
  using type = IntCodec;
};
template <>
struct CodecFor<uint32_t> {
  using type = UintCodec;
};
template <>
struct CodecFor<bool> {
  using type = BoolCodec;
};
template <class V>
struct CodecFor<std::vector<V>> {
  using type = ListCodec<typename CodecFor<V>::type>;
};
template <class V>
struct CodecFor<std::optional<V>> {
  using type = OptionalCodec<typename CodecFor<V>::type>;
};
template <class V>
struct CodecFor<std::map<std::string, V>> {
  using type = MapCodec<typename CodecFor<V>::type>;
};

namespace detail {
template <class C, class V>
C OwnerOf(V C::*);
template <class C, class V>
V ValueOf(V C::*);
}  // namespace detail

// The field of member `M`, read and written through codec `C`.
template <auto M, class C = typename CodecFor<decltype(detail::ValueOf(M))>::type>
constexpr auto Member(std::string_view name, Presence presence = kAlways) {
  using T = decltype(detail::OwnerOf(M));
  return Field<T>{
      .name = name,
      .read = [](Reader& r, T& v) { return C::Read(r, v.*M); },
      .write = [](Writer& w, const T& v) { C::Write(w, v.*M); },
      .empty = presence == kOmitEmpty ? +[](const T& v) { return C::Empty(v.*M); } : nullptr,
  };
}

// ---- Fields bound to variables ----
//
// Small request records read in place, without a type of their own, for example
//   std::string password;
//   ReadBound(r, {{"password", &password}});
using Target = std::variant<std::string*, int64_t*, uint32_t*, bool*>;

struct BoundField {
  std::string_view name;
  Target target;
};

// Reads one object into the targets (a null fills nothing), by the field table rules.
bool ReadBound(Reader& r, std::span<const BoundField> fields);

}  // namespace kavro::json
