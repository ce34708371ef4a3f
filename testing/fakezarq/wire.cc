// Wire helpers of the fake cloud: header lookups, query parsing, escaping,
// digests, time texts, a small XML reader.
#include <expat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <random>

#include "testing/fakezarq/internal.h"

namespace fakezarq {

// Does the text-level work around a fake HTTP service's exchanges: finding headers, splitting and
// decoding queries, and encoding bytes, digests and times for the wire. Header access rests on the
// case-blind comparison, query parsing on the percent decoder, and XML element building on the
// escaper. XML bodies run through expat callbacks that grow a tree, which is returned only if the
// whole text parsed. Apart from the random generator, which has its own mutex, no function keeps
// changing state between calls.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The length test comes first because std::equal takes its length from a alone and would read
  // past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Returns a pointer into headers, so it is good only while that list is unchanged; with repeated
// names the first one wins.
const std::string* RawRequest::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string RawRequest::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

std::vector<std::string> RawRequest::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Lower-cases the Host header and strips its port: "LOCALHOST:8080" gives "localhost", and
// "[::1]:80" gives "::1" without the brackets.
std::string RawRequest::HostName() const {
  std::string host = ToLower(Get("Host"));
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  // Cuts only when the first and last colon are the same one: a bare IPv6 text such as "::1" has
  // several, and none of them starts a port.
  if (colon != std::string::npos && host.find(':') == colon) host.resize(colon);
  return host;
}

// Overwrites the first header of that name in place, keeping its position and the spelling it
// already has; without a match the header is appended.
void Reply::Set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

const std::string* Reply::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and no further. ok may be null and is only ever
// set to false, so the caller must start it at true; one flag can then cover several calls, as in
// ParseQuery.
std::string PercentDecode(std::string_view s, bool plus_is_blank, bool* ok) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%41" i is 0 and 2 < 3 holds, giving 4 * 16 + 1
      // = 65, 'A'. "%4G" fails, keeps its percent sign and comes out unchanged.
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (ok) *ok = false;
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<QueryParam> ParseQuery(std::string_view raw, bool* ok) {
  std::vector<QueryParam> out;
  size_t start = 0;
  // start may equal the size, for empty text or after a trailing '&'; the empty part is skipped,
  // start becomes size + 1 and the loop ends.
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      QueryParam p;
      // Splitting comes before decoding, so an encoded "%26" or "%3D" stays data. Only the first
      // '=' divides: "a=b=c" gives key "a" and value "b=c".
      p.key = PercentDecode(part.substr(0, eq), true, ok);
      if (eq != std::string_view::npos) p.value = PercentDecode(part.substr(eq + 1), true, ok);
      out.push_back(std::move(p));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> QueryValue(const std::vector<QueryParam>& params, std::string_view key) {
  for (const auto& p : params) {
    if (p.key == key) return p.value;
  }
  return std::nullopt;
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

namespace {
// The result is raw bytes, 32 for SHA-256 and 16 for MD5, which may include zeros, hence the
// explicit length.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters, so 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as output bytes, so they are taken off here: "QQ==" decodes to
  // 3 bytes, pad is 2, and the single byte 'A' remains.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(n - pad);
  return out;
}

namespace {
std::string FormatTime(Clock::time_point t, const char* format) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // Breaking the time down in UTC is what makes the literal Z and GMT in the callers' formats
  // true.
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string FormatIso8601(Clock::time_point t) { return FormatTime(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string FormatHttpDate(Clock::time_point t) {
  return FormatTime(t, "%a, %d %b %Y %H:%M:%S GMT");
}
std::string FormatLongTime(Clock::time_point t) { return FormatTime(t, "%Y%m%dT%H%M%SZ"); }

std::optional<Clock::time_point> ParseLongTime(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // Once this loop has passed, num can subtract '0' from each character without checking it.
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so "202401" gives 124 and 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, matching FormatLongTime; mktime would apply the machine's time
  // zone.
  return Clock::from_time_t(timegm(&tm));
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only value is escaped, so it must be plain text: nested markup would come out as visible
// characters. name is inserted as it stands.
std::string Elem(std::string_view name, std::string_view value) {
  return "<" + std::string(name) + ">" + XmlEscape(value) + "</" + std::string(name) + ">";
}

std::string JsonQuote(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string RandomText(std::size_t n, std::string_view alphabet) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is shared between threads and each draw changes it, so the lock is held until
  // the text is complete.
  std::lock_guard lock(mu);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out(n, '\0');
  for (char& c : out) c = alphabet[pick(rng)];
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

const XmlNode* XmlNode::Child(std::string_view child) const {
  for (const auto& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

namespace {
// Builds the tree while expat walks the text: stack holds the open elements, outermost first, and
// each moves into its parent's children when it closes. The outermost has no parent and becomes
// root.
struct XmlBuilder {
  std::vector<XmlNode> stack;
  std::optional<XmlNode> root;

  // In namespace mode expat joins the namespace URI and the local name with the separator, so
  // "urn:x:Key" yields "Key" and Child can match without the namespace.
  static std::string LocalName(const char* name) {
    std::string_view n(name);
    size_t colon = n.rfind(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
  }
  static void Start(void* data, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<XmlBuilder*>(data);
    b->stack.push_back(XmlNode{LocalName(name), "", {}});
  }
  static void End(void* data, const XML_Char*) {
    auto* b = static_cast<XmlBuilder*>(data);
    XmlNode node = std::move(b->stack.back());
    b->stack.pop_back();
    if (b->stack.empty()) {
      b->root = std::move(node);
    } else {
      b->stack.back().children.push_back(std::move(node));
    }
  }
  static void Text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<XmlBuilder*>(data);
    // expat may deliver one run of text in several pieces, so each is appended.
    if (!b->stack.empty()) b->stack.back().text.append(s, len);
  }
};
}  // namespace

std::optional<XmlNode> ParseXml(std::string_view text) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, ':');
  XmlBuilder builder;
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, &XmlBuilder::Start, &XmlBuilder::End);
  XML_SetCharacterDataHandler(parser, &XmlBuilder::Text);
  // The final 1 marks this as the whole document, so text that stops with elements still open is
  // an error.
  bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // root can already be set when junk after the closing tag fails the parse, so ok is tested too.
  if (!ok || !builder.root) return std::nullopt;
  return builder.root;
}

}  // namespace fakezarq
