// The signer's view of the request's header table: the entries a signing
// reads and writes, found in one pass with the transport's checks, and the
// signed headers with their canonical lines.
//
// Private to the signer's library: its own sources include this, nothing
// else does, and it is not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/zarq/http/http.h"
#include "zarqsdk/zarq/signer/v4/detail/query.h"
#include "zarqsdk/zarq/signer/v4/detail/writer.h"

namespace zarq::signer::v4 {

class rule;
class SignedHeaders;

// Header names as the header table stores them (canonical), so that the table
// is searched without canonicalising the key on every call.
inline constexpr std::string_view kAuthorizationName = "Authorization";
inline constexpr std::string_view kContentSha256Name = "X-Qvo-Content-Sha256";
inline constexpr std::string_view kSecurityTokenName = "X-Qvo-Security-Token";
inline constexpr std::string_view kDateName = "X-Qvo-Date";
inline constexpr std::string_view kHostName = "Host";

// The entries of the request's header table that the signing reads or
// writes, found in one pass that also checks every entry as the transport
// would, except the values a header signing replaces whole before anything
// is sent (the Authorization and X-Qvo-Date of an earlier signing). Entries
// added later (std::map keeps its iterators) are found through the same
// iterators.
struct KnownHeaders {
  using Map = http::Header::Map;

  Map* map = nullptr;
  Map::iterator authorization, content_sha256, security_token, date;
  bool sendable = true;  // every name a token, every value free of control bytes

  void Find(Map& m, bool header_signing);

  // The first value of an entry, or "".
  std::string_view Value(Map::iterator it) const {
    return it == map->end() || it->second.empty() ? std::string_view() : it->second.front();
  }

  // The one value of an entry, made when missing, to be written in place
  // (its old text is overwritten, reusing its room).
  std::string& Slot(Map::iterator& it, std::string_view canonical) {
    if (it == map->end()) it = map->try_emplace(std::string(canonical)).first;
    if (it->second.size() != 1) it->second.resize(1);
    return it->second.front();
  }

  void Set(Map::iterator& it, std::string_view canonical, std::string_view value) {
    AssignText(Slot(it, canonical), value);
  }
};

// The headers a signature covers: the host line and the table's headers but
// the ignored ones, in byte order of their lower-case names (stable: the
// entries of one name keep the table's order, and make one line), as views
// into the table. Kept from one signing to the next with the room of its
// texts.
class CanonicalHeaders {
 public:
  // Collects the headers of `all` that a signature covers, leaving out the
  // names `hoisted` holds (null for none), with the host line; fills `out`
  // with their values and builds the signed header list. The table must
  // outlive the use of this object's lines.
  void Collect(const http::Header::Map& all, const rule* hoisted, SignedHeaders& out);

  // The signed header list ("host;x-qvo-date").
  const std::string& List() const { return list_; }

  // The room the header lines take at most (Put), with `host` the host
  // line's value.
  size_t Bound(std::string_view host, bool mask) const {
    size_t n = 0;
    for (const Entry& e : entries_) {
      n += e.nameSize + 2;
      if (!e.values) {
        n += host.size();
        continue;
      }
      if (mask) n += kMasked.size();
      for (const auto& v : *e.values) n += v.size() + 1;
    }
    return n;
  }

  // One line per signed header, each followed by a line feed, written at
  // `put` in room of Bound(host, mask) bytes; with `mask` the values of
  // secret headers masked. Returns the position after them.
  char* Put(char* put, std::string_view host, const DebugMask* mask) const;

  // Forgets the headers; the texts keep their room unless a large request
  // made them large.
  void Reset() {
    entries_.clear();
    ClearKeepingRoom(lowerNames_);
    ClearKeepingRoom(list_);
  }

 private:
  struct Entry {
    uint32_t nameAt = 0;
    uint32_t nameSize = 0;
    // The table's values; null for the host line.
    const std::vector<std::string>* values = nullptr;
    // In the first entry of a line: the end of the line's entries.
    uint32_t groupEnd = 0;
  };

  std::string_view NameOf(const Entry& e) const {
    return {lowerNames_.data() + e.nameAt, e.nameSize};
  }
  // The end of the group of entries that make one canonical line, from `i`:
  // the entries of one name (the host line is always a line of its own).
  size_t GroupEnd(size_t i) const {
    size_t j = i + 1;
    if (!entries_[i].values) return j;
    while (j < entries_.size() && entries_[j].values &&
           NameOf(entries_[j]) == NameOf(entries_[i])) {
      ++j;
    }
    return j;
  }

  std::vector<Entry> entries_;
  std::string lowerNames_;
  std::string list_;
};

}  // namespace zarq::signer::v4
