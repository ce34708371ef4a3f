// URLs: parsing, escaping and the text form, with the rules the SDK's
// signer and protocols rely on (Path is the decoded path; RawPath keeps the
// original escaping when it differs from the default encoding).
//
// Thread-safety: plain values.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace zarq::http {

// The encoding contexts of escaping.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

bool ShouldEscape(unsigned char c, Encoding mode);
std::string Escape(std::string_view s, Encoding mode);
std::expected<std::string, zarq::base::Error> Unescape(std::string_view s, Encoding mode);

// Query-component escaping (blank -> "+").
std::string QueryEscape(std::string_view s);
std::expected<std::string, zarq::base::Error> QueryUnescape(std::string_view s);
// Path-segment escaping ("/" escaped too).
std::string PathEscape(std::string_view s);
std::expected<std::string, zarq::base::Error> PathUnescape(std::string_view s);

// Query parameters: sorted keys, several values per key.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value) { map_[key] = {std::move(value)}; }
  void Add(const std::string& key, std::string value) { map_[key].push_back(std::move(value)); }
  void Del(const std::string& key) { map_.erase(key); }
  bool Has(const std::string& key) const { return map_.count(key) > 0; }
  bool empty() const { return map_.empty(); }
  // "a=1&b=2" with keys sorted and both sides query-escaped.
  std::string Encode() const;
  const Map& map() const { return map_; }
  Map& map() { return map_; }

 private:
  Map map_;
};

// Parses "a=1&b=2"; keeps what parsed and returns the first error.
zarq::base::WithError<Values> ParseQuery(std::string_view query);

// A parse failure: `parse "URL": reason`.
class URLParseError final : public zarq::base::ErrorBase {
 public:
  URLParseError(std::string url, zarq::base::Error err)
      : url_(std::move(url)), err_(std::move(err)) {}
  std::string Error() const override;
  zarq::base::Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*url.Error"; }

 private:
  std::string url_;
  zarq::base::Error err_;
};

struct URL {
  std::string Scheme;
  std::string Opaque;
  std::optional<std::string> User;  // the user information as written (escaped)
  std::string Host;                 // host or host:port
  std::string Path;                 // decoded
  std::string RawPath;              // the encoded path when it differs from Escape(Path)
  bool ForceQuery = false;          // a "?" with nothing after it
  std::string RawQuery;             // without "?"
  std::string Fragment;             // decoded, without "#"

  static std::expected<URL, zarq::base::Error> Parse(std::string_view raw);

  // The text form.
  std::string String() const;
  // RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port, or "".
  std::string Port() const;
  // The path and query as sent in a request line.
  std::string RequestURI() const;
  // The parsed RawQuery (errors dropped).
  Values Query() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Resolves a reference (a redirect's Location) against this URL.
  URL ResolveReference(const URL& ref) const;
  // Sets Path and RawPath from an escaped path.
  zarq::base::Error SetPath(std::string_view escaped);
};

}  // namespace zarq::http
