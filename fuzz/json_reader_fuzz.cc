// Feeds arbitrary bytes to the pull reader. Besides the sanitizers' checks, it holds the reader
// to properties that decoding records relies on:
// - Skip and a walk with the typed reads agree on where the first value ends, or both fail;
// - ReadRaw returns bytes of the input, and reading those bytes again gives the same span;
// - every string the reader produces is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/utf8.h"

namespace {

using kavro::json::Reader;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = kavro::Utf8Length(s, i);
    Check(n > 0);
    i += n;
  }
}

// Consumes one value through the typed reads, the way record decoders do.
bool Walk(Reader& r) {
  switch (r.Peek()) {
    case Reader::Kind::kObject: {
      if (!r.BeginObject()) return false;
      std::string key;
      while (r.NextMember(key)) {
        CheckUtf8(key);
        if (!Walk(r)) return false;
      }
      return r.ok();
    }
    case Reader::Kind::kArray:
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!Walk(r)) return false;
      }
      return r.ok();
    case Reader::Kind::kString: {
      std::string s;
      if (!r.ReadString(s)) return false;
      CheckUtf8(s);
      return true;
    }
    case Reader::Kind::kBool: {
      bool b;
      return r.ReadBool(b);
    }
    case Reader::Kind::kNumber: {
      // Not every number is an integer, so take its text and try the integer reads on it alone.
      std::string_view text;
      if (!r.ReadRaw(text)) return false;
      int64_t i;
      uint32_t u;
      Reader as_int(text), as_uint(text);
      if (as_int.ReadInt64(i)) Check(as_int.AtEnd());
      if (as_uint.ReadUint32(u)) Check(as_uint.AtEnd());
      return true;
    }
    default: {
      std::string s = "unchanged";
      return r.ReadString(s) && s == "unchanged";  // only a null reads as nothing
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Reader skip(text);
  bool skipped = skip.Skip();
  Check(skipped == skip.ok());
  Check(skip.pos() <= text.size());

  Reader walk(text);
  bool walked = Walk(walk);
  Check(walked == skipped);
  if (walked) Check(walk.pos() == skip.pos());
  if (!skipped) Check(!skip.error().empty());

  Reader raw(text);
  std::string_view span;
  if (raw.ReadRaw(span)) {
    Check(skipped);
    Check(span.data() >= text.data() && span.data() + span.size() <= text.data() + text.size());
    Check(span.data() + span.size() == text.data() + skip.pos());
    Reader again(span);
    std::string_view span2;
    Check(again.ReadRaw(span2));
    Check(span2 == span && span2.data() == span.data());
    Check(again.AtEnd());
  } else {
    Check(!skipped);
  }
  return 0;
}
