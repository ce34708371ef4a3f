/*
 * Collects the names under which sensitive members travel and replaces the values found under
 * those names in dump text. SensitiveNamesOf builds the name sets from a descriptor; MaskDump then
 * splits a dump at the first blank line, sends the front to MaskHead and the rest to MaskBody,
 * which picks the JSON, XML or form scanner. The scanners share one pattern: copy input to output
 * up to a sensitive name, write the marker, and jump the read position past the original value.
 * Input that is cut off inside a sensitive value is masked to its end. No state is kept between
 * calls.
 */
#include "zarqsdk/zarq/client/mask.h"

#include <algorithm>
#include <vector>

#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::client {
namespace {

constexpr std::string_view kMasked = "<masked>";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Changes ASCII letters only and so does not depend on the locale. Header names are compared in
// this form.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- JSON ------------------------------------------------------------------

// `i` at an opening quote: the index after the closing one (or the end).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so in "s\"1\\" neither the inner quote nor the second
      // backslash is misread. A backslash at the very end moves i past the size, which is why the
      // fallthrough returns s.size() and not i.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` at the first character of a value: the index after it.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter instead of recursing, so nesting costs no stack. For
    // {"a":["}",{"b":1}]} it goes 1, 2, 3, 2, 1, 0; the quoted "}" does not count because strings
    // are skipped whole.
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    // The object or array was not closed: i is at the end of the input, so the caller masks
    // everything that is left.
    return i;
  }
  while (i < s.size() && !Blank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Looks at one string at a time and treats it as a key only if a colon follows, so the value in
// "x":"Secret" is left alone. There is no parse tree; malformed text is copied along rather than
// rejected.
std::string MaskJSON(std::string_view s, const std::set<std::string, std::less<>>& names) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      const size_t next = std::min(s.find('"', i), s.size());
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    const size_t end = SkipString(s, i);
    // Strips the two quotes. A lone quote as the last character gives end - i == 1, and the guard
    // keeps 1 - 2 from wrapping around in size_t.
    const std::string_view key = s.substr(i + 1, end - i >= 2 ? end - i - 2 : 0);
    out.append(s.substr(i, end - i));
    i = end;
    size_t k = i;
    while (k < s.size() && Blank(s[k])) ++k;
    if (k >= s.size() || s[k] != ':' || !names.contains(key)) continue;
    ++k;
    while (k < s.size() && Blank(s[k])) ++k;
    // Keeps the colon and the blanks around it as they were: "Secret": null becomes "Secret":
    // "<masked>".
    out.append(s.substr(i, k - i));
    out.append("\"").append(kMasked).append("\"");
    // Resumes behind the original value, whatever its kind, so nothing inside it is copied or
    // searched for keys.
    i = SkipValue(s, k);
  }
  return out;
}

// --- XML -------------------------------------------------------------------

// The element name starting at `i` (up to blank, "/" or ">").
std::string_view NameAt(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  size_t e = i;
  while (e < s.size() && !Blank(s[e]) && s[e] != '/' && s[e] != '>') ++e;
  return s.substr(i, e - i);
}

// `i` at "<": the index of the tag's closing ">" outside quoted attribute
// values, or npos.
size_t TagEnd(std::string_view s, size_t i) {
  // Holds the quote character that is open, or 0. In <a:Secret x="1>"> the first ">" is inside
  // quotes, so the tag ends at the second.
  char quote = 0;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// `i` at "<": the index after the construct that starts there when it is a
// comment, CDATA section, declaration, instruction or end tag; 0 otherwise.
size_t SkipNonStartTag(std::string_view s, size_t i) {
  // Returns the index behind the closing mark, or the end of the input if it is missing. That is
  // greater than i in both cases, so 0 is free to mean "a start tag".
  auto past = [&](std::string_view close, size_t from) {
    const size_t e = s.find(close, from);
    return e == std::string_view::npos ? s.size() : e + close.size();
  };
  const std::string_view rest = s.substr(i);
  // The search begins behind the opening mark, so its own dashes cannot serve as the closing ones.
  if (rest.starts_with("<!--")) return past("-->", i + 4);
  if (rest.starts_with("<![CDATA[")) return past("]]>", i + 9);
  if (rest.size() > 1 && (rest[1] == '?' || rest[1] == '!' || rest[1] == '/')) return past(">", i);
  return 0;
}

// Copies text and tags through until a start tag has a sensitive local name, then replaces the
// content of that element as a whole, child elements included.
std::string MaskXML(std::string_view s, const std::set<std::string, std::less<>>& names) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = lt;
    if (size_t past = SkipNonStartTag(s, i)) {
      out.append(s.substr(i, past - i));
      i = past;
      continue;
    }
    const size_t gt = TagEnd(s, i);
    if (gt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    const std::string_view qname = NameAt(s, i + 1);
    const size_t colon = qname.rfind(':');
    // The collected names carry no namespace prefix, so "a:Secret" is looked up as "Secret".
    const std::string_view local =
        colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    const bool self_closing = s[gt - 1] == '/';
    out.append(s.substr(i, gt + 1 - i));
    i = gt + 1;
    // A self-closing element has no content to hide, and its tag has already been copied.
    if (self_closing || qname.empty() || !names.contains(local)) continue;
    // The content up to the matching end tag (same-named elements nest).
    size_t depth = 1, p = i, close = s.size();
    // Compares full names with their prefix. For <Token><Token>in</Token>out</Token> depth goes 1,
    // 2, 1, 0, so the outer end tag is the one that stops the scan; self-closing tags of the same
    // name leave depth alone.
    while (true) {
      const size_t q = s.find('<', p);
      if (q == std::string_view::npos) break;
      if (q + 1 < s.size() && s[q + 1] == '/' && NameAt(s, q + 2) == qname) {
        if (--depth == 0) {
          close = q;
          break;
        }
      } else if (NameAt(s, q + 1) == qname) {
        const size_t g = TagEnd(s, q);
        if (g != std::string_view::npos && s[g - 1] != '/') ++depth;
      }
      p = q + 1;
    }
    out.append(kMasked);
    // Points at the matching end tag, which the next round copies like other end tags. If none was
    // found, close is still the end of the input and the rest is dropped from the output.
    i = close;
  }
  return out;
}

// --- Form-encoded -------------------------------------------------------------

bool SensitiveKey(std::string_view key, const std::set<std::string, std::less<>>& names) {
  // Unescapes first, so "Se%63ret" is recognised as "Secret". MaskForm still prints the key as it
  // was received.
  const std::string k = zarq::base::encoding::FormUnescape(key);
  std::string_view rest = k;
  while (true) {
    const size_t dot = rest.find('.');
    // Tests one dot-separated element per round: List.member.1.Token tries "List", "member", "1"
    // and then "Token". Whole elements are compared, so "SecretX" does not match "Secret".
    if (names.contains(rest.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

std::string MaskForm(std::string_view s, const std::set<std::string, std::less<>>& names) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    const size_t amp = s.find('&', start);
    const std::string_view part =
        s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = part.find('=');
    // Splits at the first "=", so further ones belong to the masked value. A part without "=" has
    // no value and is copied as it is.
    if (eq != std::string_view::npos && SensitiveKey(part.substr(0, eq), names)) {
      out.append(part.substr(0, eq + 1)).append(kMasked);
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// The header block of a dump: the start line (whose query is masked) and
// "Name: value" lines (whose values are masked for sensitive names).
std::string MaskHead(std::string_view head, const SensitiveNames& names) {
  std::string out;
  out.reserve(head.size());
  size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    size_t eol = head.find("\r\n", start);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(start, eol - start);
    if (first) {
      // The query lies between the first "?" and the last blank: "POST /p?a=1&sig=abc HTTP/1.1"
      // hands "a=1&sig=abc" to MaskForm. A status line such as "HTTP/1.1 200 OK" has no "?" and is
      // copied.
      const size_t qm = line.find('?');
      const size_t sp = line.rfind(' ');
      if (!names.query.empty() && qm != std::string_view::npos && sp != std::string_view::npos &&
          sp > qm) {
        out.append(line.substr(0, qm + 1))
            .append(MaskForm(line.substr(qm + 1, sp - qm - 1), names.query))
            .append(line.substr(sp));
      } else {
        out.append(line);
      }
    } else {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && names.Header(line.substr(0, colon))) {
        out.append(line.substr(0, colon)).append(": ").append(kMasked);
      } else {
        out.append(line);
      }
    }
    first = false;
    // Copies the line break that was found, or nothing when the last line has none. start then
    // passes the end and the loop stops.
    out.append(head.substr(eol, std::min<size_t>(2, head.size() - eol)));
    start = eol + 2;
  }
  return out;
}

}  // namespace

bool SensitiveNames::Header(std::string_view name) const {
  const std::string lower = Lower(name);
  if (headers.contains(lower)) return true;
  // Stored prefixes must be in lower case already, since only the name asked about is lowered
  // here.
  for (const std::string& prefix : header_prefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

void SensitiveNames::Merge(const SensitiveNames& o) {
  body.insert(o.body.begin(), o.body.end());
  headers.insert(o.headers.begin(), o.headers.end());
  header_prefixes.insert(o.header_prefixes.begin(), o.header_prefixes.end());
  query.insert(o.query.begin(), o.query.end());
}

SensitiveNames SensitiveNamesOf(const shape::RecordDesc* desc) {
  SensitiveNames names;
  if (!desc) return names;
  // A work list with a set of visited descriptors replaces recursion; a record type that contains
  // itself is queued once, so the walk ends.
  std::vector<const shape::RecordDesc*> todo{desc};
  std::set<const shape::RecordDesc*> seen{desc};
  while (!todo.empty()) {
    const shape::RecordDesc* d = todo.back();
    todo.pop_back();
    for (const shape::Member& m : d->members) {
      if (m.Has(shape::kSensitive)) {
        switch (m.location) {
          case shape::Location::kHeader:
            // Header names are lowered because HTTP ignores their case; query and body names keep
            // theirs and are matched exactly.
            names.headers.insert(Lower(m.wire_name));
            break;
          case shape::Location::kHeaders:
            names.header_prefixes.insert(Lower(m.wire_name));
            break;
          case shape::Location::kQueryString:
            names.query.insert(std::string(m.wire_name));
            break;
          case shape::Location::kBody:
            // The same member may appear under its own name, its wire name or its query name
            // depending on the protocol, so the names present are all collected.
            names.body.insert(std::string(m.name));
            names.body.insert(std::string(m.wire_name));
            if (m.tags.IsSet(shape::tag::kQueryName))
              names.body.insert(std::string(m.tags.Get(shape::tag::kQueryName)));
            break;
          default:
            break;
        }
      }
      // Records below this member, through any depth of lists and maps.
      const shape::TypeDesc* t = m.type;
      while (t && (t->kind == shape::Kind::kList || t->kind == shape::Kind::kMap)) t = t->elem;
      // Reached for unmarked members too, as a plain container may hold a record with marked
      // members.
      if (t && t->kind == shape::Kind::kRecord && t->record && seen.insert(t->record).second) {
        todo.push_back(t->record);
      }
    }
  }
  return names;
}

std::string MaskBody(std::string_view body, const SensitiveNames& names) {
  if (names.body.empty()) return std::string(body);
  size_t i = 0;
  while (i < body.size() && Blank(body[i])) ++i;
  // A body of blanks alone has no first character to tell its form by.
  if (i == body.size()) return std::string(body);
  if (body[i] == '{' || body[i] == '[') return MaskJSON(body, names.body);
  if (body[i] == '<') return MaskXML(body, names.body);
  return MaskForm(body, names.body);
}

std::string MaskDump(std::string_view dump, const SensitiveNames& names) {
  if (names.empty()) return std::string(dump);
  const size_t end = dump.find("\r\n\r\n");
  // Without a blank line the whole text is taken as a header block.
  if (end == std::string_view::npos) return MaskHead(dump, names);
  std::string out = MaskHead(dump.substr(0, end), names);
  out.append("\r\n\r\n");
  out.append(MaskBody(dump.substr(end + 4), names));
  return out;
}

}  // namespace zarq::client
