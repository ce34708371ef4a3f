/*
 * Parses, escapes and prints URLs and query strings, and resolves one URL against another. Parse
 * cuts fragment, scheme, query and authority off the text in that order and hands the rest to
 * SetPath, which stores the decoded Path and, when default escaping would not reproduce the input,
 * the input itself in RawPath. EscapedPath uses RawPath only while it still decodes to Path;
 * printing and resolving build on that. A table computed at compile time decides which bytes each
 * encoding mode escapes.
 */
#include "zarqsdk/zarq/http/url.h"

#include <algorithm>
#include <array>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/encoding/percent.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::http {
namespace {

using zarq::base::encoding::HexDigitValue;

// Plain ASCII ranges, so the locale has no influence and bytes from 0x80 up do not count.
constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

zarq::base::Error EscapeError(std::string_view s) {
  return zarq::base::NewError("invalid URL escape " + zarq::base::strfmt::Quote(s));
}

constexpr bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    // These characters pass even where Escape would encode them: "/a[1]" is accepted as a path
    // although Escape writes "%5B" for the bracket. A '%' passes without a look at its digits,
    // which Unescape checks.
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Splits the scheme off; errors as "missing protocol scheme".
std::expected<std::pair<std::string, std::string_view>, zarq::base::Error> GetScheme(
    std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and comes back whole.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(zarq::base::NewError("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    // Another character before a colon rules a scheme out, as the slash does in "/a:b".
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Takes the port with its colon. Both "" and ":" pass, and otherwise only digits may follow; the
// size of the number plays no part.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::expected<std::string, zarq::base::Error> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The port is looked for after the bracket, so the colons of an IPv6 address are not taken for
    // it: "[::1]:80" leaves ":80". The returned host keeps brackets and port, which Hostname and
    // Port split later.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos)
      return std::unexpected(zarq::base::NewError("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(
          zarq::base::NewError("invalid port " + zarq::base::strfmt::Quote(port) + " after host"));
    }
    return Unescape(host, Encoding::kHost);
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(
          zarq::base::NewError("invalid port " + zarq::base::strfmt::Quote(port) + " after host"));
    }
  }
  return Unescape(host, Encoding::kHost);
}

// Removes "." and ".." segments (RFC 3986 5.2.4).
std::string ResolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  // An empty reference takes the base path, a rooted one replaces it, and any other replaces what
  // follows the base's last slash: "/a/b" with "c" gives "/a/c".
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // `first` means that the next element needs no slash before it. A rooted path starts with an
  // empty element, so `dst` grows with two slashes in front and the last step drops one: "/a/../b"
  // goes through "//a", "/" and "//b" to "/b".
  std::string dst = "/";
  std::string elem;
  bool first = true;
  std::string_view remaining = full;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = std::string(remaining.substr(0, slash));
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so a ".." above the root stays at the root.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so the result keeps a closing slash: "/a/b/.." gives
  // "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

namespace {

// Evaluated only to fill the table below; the order of the tests matters, as the first that
// applies decides.
constexpr bool ShouldEscapeRule(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colons stay because a host may be an IPv6 address with a port.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && In("!$&'()*+,;=:[]<>\"", c))
    return false;
  if (In("-_.~", c)) return false;
  // Reserved characters depend on the place. A whole path escapes only '?', which would start the
  // query, while a single segment also escapes '/', ';' and ','.
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return In("/;,?", c);
      case Encoding::kUserPassword:
        return In("@/?:", c);
      case Encoding::kQueryComponent:
        return true;
      case Encoding::kFragment:
        return false;
      // Host and zone get here with '/', '?' or '@' and go on to be escaped.
      default:
        break;
    }
  }
  if (mode == Encoding::kFragment && In("!()*", c)) return false;
  return true;
}

// Relies on kFragment being the last mode; a mode added after it would index past the table.
constexpr size_t kEncodings = static_cast<size_t>(Encoding::kFragment) + 1;

// The bytes each mode keeps as they are (the negation of ShouldEscapeRule),
// worked out when compiling.
constexpr auto kKeepTable = [] {
  std::array<zarq::base::encoding::ByteSet, kEncodings> table{};
  for (size_t mode = 0; mode < kEncodings; ++mode) {
    for (size_t c = 0; c < 256; ++c) {
      table[mode][c] =
          !ShouldEscapeRule(static_cast<unsigned char>(c), static_cast<Encoding>(mode));
    }
  }
  return table;
}();

}  // namespace

bool ShouldEscape(unsigned char c, Encoding mode) {
  return !kKeepTable[static_cast<size_t>(mode)][c];
}

namespace {

// Appends `s` escaped for `mode` (a blank is "+" in a query component).
void AppendEscaped(std::string& out, std::string_view s, Encoding mode) {
  zarq::base::encoding::AppendPercentEscaped(out, s, kKeepTable[static_cast<size_t>(mode)],
                                             mode == Encoding::kQueryComponent ? "+" : "%20");
}

}  // namespace

std::string Escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, mode);
  return out;
}

std::expected<std::string, zarq::base::Error> Unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // Two hex digits must follow, so "a%4" and "%zz" fail; the error quotes at most three bytes.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return std::unexpected(EscapeError(bad));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      int v = HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]);
      // A host may escape only bytes outside ASCII: "%C3" decodes, "%41" is an error.
      if (mode == Encoding::kHost && v < 0x80) return std::unexpected(EscapeError(s.substr(i, 3)));
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    // Elsewhere a plus is just a plus, so a path keeps it.
    if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
      continue;
    }
    // An ASCII character that would need escaping, such as a blank, is an error in a host; bytes
    // from 0x80 up pass as they are.
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return std::unexpected(zarq::base::NewError(
          "invalid character " + zarq::base::strfmt::Quote(std::string(1, static_cast<char>(c))) +
          " in host name"));
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
std::expected<std::string, zarq::base::Error> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
std::expected<std::string, zarq::base::Error> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}

std::string Values::Get(const std::string& key) const {
  auto it = map_.find(key);
  // A missing key, a key without values and an empty first value all give "".
  return it == map_.end() || it->second.empty() ? "" : it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    std::string ek = QueryEscape(k);
    // Each value repeats its key, as in "a=1&a=2"; a key without values writes nothing.
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek + "=" + QueryEscape(v);
    }
  }
  return out;
}

// A bad part is skipped, not fatal: the good pairs come back together with the first error. For
// "a=1&b;c&d=2" the result holds a and d, and the error is about the semicolon.
zarq::base::WithError<Values> ParseQuery(std::string_view query) {
  Values out;
  zarq::base::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = zarq::base::NewError("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    // The first '=' splits, so "a=b=c" has the value "b=c"; a part without one is a key with an
    // empty value.
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    out.Add(*key, *value);
  }
  return {std::move(out), first};
}

std::string URLParseError::Error() const {
  return "parse " + zarq::base::strfmt::Quote(url_) + ": " + zarq::base::ErrorText(err_);
}

std::expected<URL, zarq::base::Error> URL::Parse(std::string_view raw) {
  // Wraps the failures of this method so that the error names the whole input.
  auto fail = [&](zarq::base::Error e) -> std::expected<URL, zarq::base::Error> {
    return std::unexpected(std::make_shared<URLParseError>(std::string(raw), std::move(e)));
  };
  // Looks at the raw bytes only; an escaped control character such as "%0A" is not caught here.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f)
      return fail(zarq::base::NewError("net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because a '?' or ':' after the '#' belongs to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Encoding::kFragment);
    if (!frag) return fail(frag.error());
    u.Fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) return u;
  if (rest == "*") {
    u.Path = "*";
    return u;
  }
  auto scheme = GetScheme(rest);
  if (!scheme) return fail(scheme.error());
  u.Scheme = scheme->first;
  rest = scheme->second;
  // A lone '?' at the end leaves no query text, so a flag remembers it for printing. Otherwise the
  // first '?' splits: "/a?b?" has the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // A scheme without a slash after it makes the rest opaque, as in "mailto:x"; no host or path
    // is set.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    // In a relative reference such a colon would read as the end of a scheme.
    if (segment.find(':') != std::string_view::npos) {
      return fail(zarq::base::NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' splits, so user info may hold one itself. It is stored as written, escapes
    // included.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (unsigned char c : userinfo) {
        if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) ==
                               std::string_view::npos) {
          return fail(zarq::base::NewError("net/url: invalid userinfo"));
        }
      }
      u.User = std::string(userinfo);
      host = authority.substr(at + 1);
    }
    auto h = ParseHost(host);
    if (!h) return fail(h.error());
    u.Host = *h;
  }
  if (auto err = u.SetPath(rest)) return fail(err);
  return u;
}

zarq::base::Error URL::SetPath(std::string_view escaped) {
  // On a bad escape it returns before either field changes.
  auto path = Unescape(escaped, Encoding::kPath);
  if (!path) return path.error();
  Path = *path;
  std::string def = Escape(Path, Encoding::kPath);
  // "/a%20b" is what escaping "/a b" gives, so RawPath stays empty. "/a%2Fb" decodes to "/a/b",
  // which escapes to itself, so the raw text is kept to preserve the escaped slash.
  RawPath = escaped == def ? "" : std::string(escaped);
  return nullptr;
}

std::string URL::EscapedPath() const {
  // A raw path that escapes nothing is the path itself (the common case:
  // a path of plain bytes, as the REST codec sets it).
  if (!RawPath.empty() && RawPath == Path && RawPath.find('%') == std::string::npos &&
      ValidEncoded(RawPath, Encoding::kPath)) {
    return RawPath;
  }
  if (!RawPath.empty() && ValidEncoded(RawPath, Encoding::kPath)) {
    // Path may have been changed since RawPath was set; if the two no longer agree, Path wins and
    // is escaped afresh.
    auto p = Unescape(RawPath, Encoding::kPath);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the star into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Encoding::kPath);
}

std::string URL::String() const {
  std::string out;
  // An escaped byte takes three characters, hence the factor for the paths.
  out.reserve(Scheme.size() + Opaque.size() + Host.size() + 3 * RawPath.size() + 3 * Path.size() +
              RawQuery.size() + Fragment.size() + 8);
  if (!Scheme.empty()) out.append(Scheme).push_back(':');
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    // With an authority the path is empty or starts with "/".
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      authority = !Host.empty() || !Path.empty() || User;
      if (authority) out += "//";
      if (User) out.append(*User).push_back('@');
      if (!Host.empty()) AppendEscaped(out, Host, Encoding::kHost);
    }
    if (RawPath.empty() && Path != "*" && !Host.empty()) {
      // The escaped path is Path escaped; written in place.
      if (!Path.empty() && Path[0] != '/') out += '/';
      AppendEscaped(out, Path, Encoding::kPath);
    } else {
      std::string path = EscapedPath();
      // Without the slash a relative path would run into the host.
      if (!path.empty() && path[0] != '/' && authority) out += '/';
      if (out.empty()) {
        std::string_view segment = std::string_view(path).substr(0, path.find('/'));
        // A first segment such as "a:b" would read back as a scheme, so it is printed as "./a:b".
        if (segment.find(':') != std::string_view::npos) out += "./";
        // Without an authority a path may not begin with "//": that text
        // would read back as a host. A "." segment in front keeps it a path.
        if (path.starts_with("//")) out += "/.";
      }
      out += path;
    }
  }
  // The query is written as stored, without escaping.
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  if (!Fragment.empty()) {
    out += '#';
    AppendEscaped(out, Fragment, Encoding::kFragment);
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  // "[::1]:80" gives "::1", without brackets or port.
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(
        h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // A last colon inside the brackets belongs to the address: "[::1]" has no port, "[::1]:443" has
  // "443".
  if (h.find(']') != std::string_view::npos && h.rfind(']') > colon) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

// Parts that do not parse are dropped without an error.
Values URL::Query() const { return ParseQuery(RawQuery).value; }

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // A reference with its own scheme, host or user takes nothing from the base path; only its dot
    // segments are resolved.
    url.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) url.Fragment = Fragment;
  }
  url.Host = Host;
  url.User = User;
  // Resolving works on the escaped paths, so that a "%2F" inside a segment is not taken for a
  // separator.
  url.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

}  // namespace zarq::http
