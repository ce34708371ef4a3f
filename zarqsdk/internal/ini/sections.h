// The parsed content of an INI file: sections of keyed values, as the
// parser's sink (engine.h) builds them from its statements.
//
// A header "[name]" opens (or, when repeated, empties and reopens) the section
// of that name; "key = value" stores the value under the key in the current
// section, the last of repeated keys winning. Keys before the first header go
// to the section named "". Comments and skipped blocks are passed over.
//
// Sections are found by name in constant time, keys of a section in
// logarithmic time; List sorts the names when asked.
//
// Thread-safety: Sections and Section are plain values; concurrent reads are
// safe, writes need the caller's synchronisation.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/internal/ini/value.h"

namespace zarq::internal::ini {

class Section {
 public:
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  // The value's type and whether the key is present.
  std::pair<ini::ValueType, bool> ValueType(std::string_view key) const;
  // The value's StringValue, or "" when the key is absent.
  std::string String(std::string_view key) const;
  // Readings of the value; an absent key reads as an empty value (false, 0,
  // 0 with ok false).
  std::pair<bool, bool> Bool(std::string_view key) const;
  std::pair<int64_t, bool> Int(std::string_view key) const;
  std::pair<double, bool> Float64(std::string_view key) const;
  // The stored value, or null when the key is absent.
  const ini::Value* Get(std::string_view key) const;

  void Set(std::string key, ini::Value value) {
    values_.insert_or_assign(std::move(key), std::move(value));
  }
  size_t size() const { return values_.size(); }
  const std::map<std::string, ini::Value, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, ini::Value, std::less<>> values_;
};

namespace engine {
class SectionsSink;
}

class Sections {
 public:
  // The section of that name, or null.
  const Section* GetSection(std::string_view name) const;
  // All section names in ascending byte order.
  std::vector<std::string> List() const;

  // The section of that name, made empty when missing.
  Section& Mutable(std::string_view name);
  // Puts an empty section under the name, replacing one read before.
  Section& Reset(std::string_view name);
  // Makes room for `sections` sections, so that adding that many does not
  // grow the index again.
  void Reserve(size_t sections);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  // The parser's sink hashes names ahead of their use, to fetch their slots
  // early.
  friend class engine::SectionsSink;
  static uint64_t HashOf(std::string_view name);
  void Prefetch(uint64_t hash) const;
  Section& Reset(std::string_view name, uint64_t hash);

  struct Entry {
    std::string name;
    uint64_t hash;
    Section section;
  };
  // The entry of `name` (of hash `hash`), added when missing.
  Entry& Find(std::string_view name, uint64_t hash, bool* added);
  void Grow();
  void Rehash(size_t slots);

  // The sections in the order they first appeared (a deque: adding one moves
  // none, so references stay valid), and an open-addressing
  // index over them: each slot holds the upper half of a name's hash (its
  // lowest bit set, so that 0 marks a free slot) and the entry's position,
  // so that a probe compares names only where the hashes agree.
  std::deque<Entry> entries_;
  std::vector<uint64_t> slots_;
};

}  // namespace zarq::internal::ini
