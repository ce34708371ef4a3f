// Masking of secrets in debug dumps, driven by the `sensitive` marks of the
// records a request carries.
//
// SensitiveNamesOf walks a record's descriptor and the descriptors of every
// record reachable from it (through nested records, lists and maps) and
// collects the names under which the members marked sensitive travel: body
// names (member and wire names), header names, the prefixes of header maps
// and query-string keys.
//
// MaskDump masks a request or response dump (start line, headers, blank
// line, body): the values of those headers, of those query keys in the
// request line, and of those members in the body. The body form is told by
// its first non-blank character: "{" or "[" a JSON document, "<" an XML
// document, anything else a form-encoded body ("k=v&..."; a key matches when
// one of its dot-separated elements is a sensitive name). A masked value
// reads "<masked>" (quoted in JSON, where a whole object or array is
// replaced). Every scanner reads its input once, front to back, without
// recursion, so bodies of any size and nesting are safe. The headers that
// any model marks sensitive, wherever they appear, the dumps of the
// transport mask already (http/sensitive.h).
//
// Thread-safety: reentrant; descriptors are immutable.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace zarq::shape {
struct RecordDesc;
}

namespace zarq::client {

struct SensitiveNames {
  std::set<std::string, std::less<>> body;
  std::set<std::string, std::less<>> headers;          // lower case
  std::set<std::string, std::less<>> header_prefixes;  // lower case
  std::set<std::string, std::less<>> query;

  bool empty() const {
    return body.empty() && headers.empty() && header_prefixes.empty() && query.empty();
  }
  // A header of `headers` or one that begins with a prefix (any case).
  bool Header(std::string_view name) const;
  void Merge(const SensitiveNames& o);
};

// The names of `desc`'s sensitive members and those of the records below it;
// empty for a null descriptor.
SensitiveNames SensitiveNamesOf(const shape::RecordDesc* desc);

// Masks a body in the form its first non-blank character tells.
std::string MaskBody(std::string_view body, const SensitiveNames& names);

// Masks a dump: request line query, header values and the body.
std::string MaskDump(std::string_view dump, const SensitiveNames& names);

}  // namespace zarq::client
