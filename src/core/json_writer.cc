#include "core/json_writer.h"

#include <charconv>

#include "core/utf8.h"

namespace kavro::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html_escape) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      // A zero length means no valid sequence starts here. Only this one byte is replaced, and the
      // next byte is examined afresh.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        AppendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        if (html_escape) {
          AppendEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
        break;
      default:
        if (c < 0x20) {
          AppendEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// depth is the number of open containers, so with indent 2 a member two levels deep gets four
// spaces.
void Writer::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(opt_.indent), ' ');
}

// A value right after a key follows the colon with no comma or line break. With no open container,
// nothing is written. Otherwise a comma is written if the container already has items, and the
// container is then marked as non-empty.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (opt_.indent > 0) NewLine(has_items_.size());
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // The flag is popped before the line break, so the closing bracket lines up with the parent's
  // depth. An empty container gets no break and stays "{}".
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && opt_.indent > 0) NewLine(has_items_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && opt_.indent > 0) NewLine(has_items_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, opt_.html_escape);
  out_ += opt_.indent > 0 ? ": " : ":";
  // Makes the next BeforeValue skip the comma, since the value belongs to this key.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v, opt_.html_escape);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // 24 bytes hold the longest int64 (20 characters) and the longest uint64.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace kavro::json
