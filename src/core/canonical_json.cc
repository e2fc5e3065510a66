#include "core/canonical_json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <utility>
#include <vector>

#include "core/digest.h"

namespace kavro {
namespace {

namespace bj = boost::json;

// One value of the document. Numbers keep their source text; keys live on the members.
struct Node {
  enum class Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  // The member's key when this node is an object member.
  std::string key;
  // A number's source text or a string's decoded UTF-8.
  std::string text;
  // Elements of an array in order; members of an object, sorted by key once the object closes.
  std::vector<Node> children;
};

// Sorts an object's members by key bytes (std::string compares as unsigned char) and keeps only
// the last of several members with one key. The sort is stable, so "last" is the input's order.
void SortMembers(std::vector<Node>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Node& a, const Node& b) { return a.key < b.key; });
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (kept > 0 && members[kept - 1].key == members[i].key) {
      members[kept - 1] = std::move(members[i]);
    } else {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.resize(kept);
}

// Builds the tree from the reader's events. Strings, keys and numbers may arrive in pieces; the
// pieces are gathered until the final event.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return Open(Node::Kind::kArray); }
  bool on_array_end(std::size_t, bj::error_code&) { return Close(); }
  bool on_object_begin(bj::error_code&) { return Open(Node::Kind::kObject); }
  bool on_object_end(std::size_t, bj::error_code&) {
    SortMembers(open_.back().children);
    return Close();
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    piece_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    piece_.append(s.data(), s.size());
    return AddText(Node::Kind::kString);
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    piece_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    piece_.append(s.data(), s.size());
    keys_.push_back(std::exchange(piece_, std::string()));
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    piece_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return AddNumber(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return AddNumber(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return AddNumber(s); }

  bool on_bool(bool b, bj::error_code&) {
    return Add(Node{.kind = b ? Node::Kind::kTrue : Node::Kind::kFalse});
  }
  bool on_null(bj::error_code&) { return Add(Node{.kind = Node::Kind::kNull}); }

  // Comments are off in the reader's options, so these never run.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  const Node& root() const { return root_; }

 private:
  bool Open(Node::Kind kind) {
    open_.push_back(Node{.kind = kind});
    return true;
  }
  bool Close() {
    Node done = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(done));
  }
  bool AddNumber(bj::string_view s) {
    piece_.append(s.data(), s.size());
    return AddText(Node::Kind::kNumber);
  }
  bool AddText(Node::Kind kind) {
    return Add(Node{.kind = kind, .text = std::exchange(piece_, std::string())});
  }
  bool Add(Node value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Node& parent = open_.back();
    if (parent.kind == Node::Kind::kObject) {
      value.key = std::move(keys_.back());
      keys_.pop_back();
    }
    parent.children.push_back(std::move(value));
    return true;
  }

  Node root_;
  // The objects and arrays not yet closed, innermost last.
  std::vector<Node> open_;
  // The keys read for members whose value is not complete yet, innermost last.
  std::vector<std::string> keys_;
  // The string, key or number being gathered.
  std::string piece_;
};

void AppendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (u < 0x20) {
      out += "\\u00";
      out += HexLower(std::string_view(&c, 1));
    } else if (u == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript; the reader has checked the UTF-8 already.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '"';
}

void Write(std::string& out, const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      out += "null";
      return;
    case Node::Kind::kTrue:
      out += "true";
      return;
    case Node::Kind::kFalse:
      out += "false";
      return;
    case Node::Kind::kNumber:
      out += node.text;
      return;
    case Node::Kind::kString:
      AppendCanonicalString(out, node.text);
      return;
    case Node::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ',';
        Write(out, node.children[i]);
      }
      out += ']';
      return;
    case Node::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ',';
        AppendCanonicalString(out, node.children[i].key);
        out += ':';
        Write(out, node.children[i]);
      }
      out += '}';
      return;
  }
}

}  // namespace

Result<std::string> CanonicalJSON(std::string_view document) {
  bj::parse_options options;
  options.max_depth = kCanonicalMaxDepth;
  bj::basic_parser<TreeBuilder> parser(options);
  bj::error_code ec;
  // With more=false the reader stops after the first complete value and the white space after
  // it, and reports success; the rest of the document is never looked at.
  const char* data = document.empty() ? "" : document.data();
  parser.write_some(false, data, document.size(), ec);
  if (ec) return Fail(ec.message());
  if (!parser.done()) return Fail("incomplete JSON");
  std::string out;
  Write(out, parser.handler().root());
  return out;
}

}  // namespace kavro
