// HTTP header tables with canonical keys and several values per key.
//
// Thread-safety: a Header is a plain value; one writer at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"

namespace zarq::http {

// "content-type" -> "Content-Type": the first letter and every letter after
// a hyphen upper case, the rest lower case. A key holding a byte that is not
// allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True for a valid header field name (an HTTP token).
bool ValidHeaderFieldName(std::string_view name);
// True when a header value holds no CR, LF or NUL (nor other control bytes
// than tab).
bool ValidHeaderFieldValue(std::string_view value);

class Header {
 public:
  // Ordered by key; looked up by views as well as by texts.
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the key (canonicalised), or "".
  std::string Get(std::string_view key) const;
  // The same as a view into the table, valid until the table changes.
  std::string_view GetView(std::string_view key) const;
  // All values of the key, or none.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces the key's values by `value`.
  void Set(std::string_view key, std::string value);
  // Appends a value.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }

  // The table itself, keyed as stored (normally canonical).
  const Map& map() const { return map_; }
  Map& map() { return map_; }

  // A new table with every value added again under its canonical key.
  Header Canonicalized() const;

 private:
  // The entry of the key (canonicalised) in `map`, or its end.
  template <class M>
  static auto Find(M& map, std::string_view key);
  // The values of the key (canonicalised), a new entry when there is none.
  std::vector<std::string>& Entry(std::string_view key);

  Map map_;
};

// The refusal of a header table that cannot be sent as it stands: the first
// name that is not an HTTP token ("net/http: invalid header field name %q"),
// or the first name with a value that holds a control byte ("net/http:
// invalid header field value for %q"); nothing when every entry is sound.
// The transport checks before sending, the signer before signing.
zarq::base::Error CheckHeader(const Header& header);

// The refusal of a Host line that holds a byte no host or port has (a
// control byte would end the line or split it; a blank or a non-ASCII byte
// may be trimmed or read otherwise by the server): "http: invalid Host
// header"; nothing when the host is sound. The transport checks before sending, the
// signer before signing.
zarq::base::Error CheckHost(std::string_view host);

}  // namespace zarq::http
