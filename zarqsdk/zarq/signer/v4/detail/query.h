// The signer's query: the pairs of the request's query as the canonical
// request takes them, their canonical text, the check that lets a query
// already canonical stand, and the masking of the debug text (its query
// pairs and header lines).
//
// Private to the signer's library: its own sources include this, nothing
// else does, and it is not installed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/zarq/crypto/digest.h"

namespace zarq::shape {
struct RecordDesc;
}

namespace zarq::signer::v4 {

// What a masked value reads in the debug text.
inline constexpr std::string_view kMasked = "<masked>";
inline constexpr std::string_view kSignatureKey = "X-Qvo-Signature";
inline constexpr std::string_view kSecurityTokenKey = "X-Qvo-Security-Token";

// What the debug text masks, as the request dumps do: the fixed list of
// secret headers and query keys, the headers that any model compiled into
// the process marks sensitive (http/sensitive.h), and the header and query
// members that the record the request was made from marks sensitive.
struct DebugMask {
  const shape::RecordDesc* record = nullptr;

  // A member of `record` marked sensitive that travels in header `name`
  // (compared without regard to case), or in a header of a prefix map.
  bool RecordHeader(std::string_view name) const;
  // A header line whose value is masked.
  bool Header(std::string_view name) const;
  // A query key whose value is masked. A presign hoists headers into the
  // query, so a sensitive header's name is a sensitive query key too.
  bool QueryKey(std::string_view key) const;
};

// The query of the request being signed: decoded (key, value) pairs kept in
// byte order of their keys. The values of one key keep their list order:
// byte order for the values parsed from the URL (Parse sorts them), the
// order given for the values a signing step sets (a hoisted header's, in
// the order they were added to the header). Pairs that leave the list stay
// behind its end with their texts' room, so that the signings of a thread
// stop allocating.
class QueryList {
 public:
  using Pair = std::pair<std::string, std::string>;
  using Iter = std::vector<Pair>::iterator;
  using ConstIter = std::vector<Pair>::const_iterator;

  // Parses a raw query, the values of each key sorted into byte order. Every
  // pair is kept: a ";" or a "%" that starts no escape is text of the key or
  // value, never a reason to drop the pair.
  void Parse(std::string_view raw);

  // The first value of `key`, or null.
  const std::string* First(std::string_view key) const {
    auto it = Lower(key);
    return it != end() && it->first == key ? &it->second : nullptr;
  }

  void Del(std::string_view key) { Replace(key, 0); }

  void Set(std::string_view key, std::string_view value) { SetEmpty(key).assign(value); }

  // Makes `key` have one empty value and returns it, to be written in place.
  std::string& SetEmpty(std::string_view key) {
    auto at = Replace(key, 1);
    at->first.assign(key);
    at->second.clear();
    return at->second;
  }

  // Makes `values`, in their order, the values of `key`.
  void SetAll(std::string_view key, const std::vector<std::string>& values) {
    auto at = Replace(key, values.size());
    for (const auto& v : values) {
      at->first.assign(key);
      at->second.assign(v);
      ++at;
    }
  }

  // "k=v&k=w&...", keys and values escaped; a blank as `space`. With `mask`
  // secret values are masked. `spare` is room kept for what the caller
  // appends afterwards.
  void Encode(std::string& out, std::string_view space, const DebugMask* mask = nullptr,
              size_t spare = 0) const;

  // Empties the list; the values are wiped (they may hold a security token).
  void clear() {
    for (auto it = begin(); it != end(); ++it) {
      crypto::Wipe(it->second.data(), it->second.size());
      it->first.clear();
      it->second.clear();
    }
    size_ = 0;
  }

 private:
  Iter begin() { return pairs_.begin(); }
  Iter end() { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }
  ConstIter begin() const { return pairs_.begin(); }
  ConstIter end() const { return pairs_.begin() + static_cast<std::ptrdiff_t>(size_); }

  ConstIter Lower(std::string_view key) const {
    return std::lower_bound(begin(), end(), key,
                            [](const Pair& p, std::string_view k) { return p.first < k; });
  }

  // A pair at the end of the list, empty, reusing a spare one when there is.
  Pair& Append() {
    if (size_ == pairs_.size()) pairs_.emplace_back();
    Pair& p = pairs_[size_++];
    p.first.clear();
    p.second.clear();
    return p;
  }

  // Makes the values of `key` exactly `n` pairs in its place and returns the
  // first of them (their texts are to be assigned).
  Iter Replace(std::string_view key, size_t n) {
    const size_t lo = static_cast<size_t>(Lower(key) - begin());
    size_t have = 0;
    while (lo + have < size_ && pairs_[lo + have].first == key) ++have;
    if (have > n) {
      // The extra pairs move behind the end.
      std::rotate(begin() + static_cast<std::ptrdiff_t>(lo + n),
                  begin() + static_cast<std::ptrdiff_t>(lo + have), end());
      size_ -= have - n;
    } else if (have < n) {
      const size_t add = n - have;
      for (size_t i = 0; i < add; ++i) Append();
      // The new pairs move from the end into place.
      std::rotate(begin() + static_cast<std::ptrdiff_t>(lo + have),
                  end() - static_cast<std::ptrdiff_t>(add), end());
    }
    return begin() + static_cast<std::ptrdiff_t>(lo);
  }

  std::vector<Pair> pairs_;
  size_t size_ = 0;
};

// Masks the values of secret keys in an encoded query ("k=v&...").
std::string MaskRawQuery(std::string_view raw, const DebugMask& mask);

// True when `raw` is already the canonical query of its own pairs: every
// pair "key=value" of unreserved bytes only, in byte order of key and then
// value. Parsing and encoding it again would give the same text.
bool QueryIsCanonical(std::string_view raw);

}  // namespace zarq::signer::v4
