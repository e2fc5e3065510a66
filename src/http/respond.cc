/*
 * Builds JSON replies. A value, given as text or written by a JSONFill, is checked with the JSON
 * reader and then copied compactly, with markup characters escaped inside strings, after the
 * security headers, content type and status are set. The writer and error forms all end in the
 * text form of WriteJSON, so every reply passes the same check and escaping.
 */
#include "http/respond.h"

#include <string>

#include "core/json_reader.h"

namespace kavro::http {
namespace {

// Skip must consume one whole value and AtEnd must then hold, so a second value after the first
// fails.
bool IsValidJSONValue(std::string_view text) {
  json::Reader r(text);
  return r.Skip() && r.AtEnd();
}

// Copies valid JSON text without the white space between tokens, escaping the characters that
// could be read as markup or end a script line.
void AppendReplyJSON(std::string& out, std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        escaped = true;
        out += c;
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; any other sequence starting
      // with E2 is copied as it is.
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void SetSecurityHeaders(Headers& headers) {
  for (const HeaderField& h : kSecurityHeaders) headers.Set(h.name, h.value);
}

void WriteJSON(Response& res, int status, std::string_view json_value) {
  SetSecurityHeaders(res.headers);
  res.headers.Set("content-type", kJSONContentType);
  res.status = status;
  res.body.clear();
  if (!IsValidJSONValue(json_value)) return;
  res.body.reserve(json_value.size() + 1);
  AppendReplyJSON(res.body, json_value);
  res.body += '\n';
}

void WriteJSON(Response& res, int status, const JSONFill& fill) {
  json::Writer w({.html_escape = true});
  fill(w);
  WriteJSON(res, status, w.str());
}

Response JSONReply(int status, std::string_view json_value) {
  Response res;
  WriteJSON(res, status, json_value);
  return res;
}

Response JSONReply(int status, const JSONFill& fill) {
  Response res;
  WriteJSON(res, status, fill);
  return res;
}

void WriteError(Response& res, int status, std::string_view code, const JSONFill& more) {
  WriteJSON(res, status, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("error").BeginObject().Field("code", code).Field("message", code).EndObject();
    if (more) more(w);
    w.EndObject();
  });
}

Response ErrorResponse(int status, std::string_view code) {
  Response res;
  WriteError(res, status, code);
  return res;
}

}  // namespace kavro::http
