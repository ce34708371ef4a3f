// The parsed content of an INI file: sections of keyed values, and the
// visitor that builds them from the parser's statements.
//
// A header "[name]" opens (or, when repeated, empties and reopens) the section
// of that name; "key = value" stores the value under the key in the current
// section, the last of repeated keys winning. Keys before the first header go
// to the section named "". Comments and skipped blocks are passed over.
//
// Thread-safety: Sections and Section are plain values; concurrent reads are
// safe, writes need the caller's synchronisation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/internal/ini/ast.h"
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

  void Set(std::string key, ini::Value value) { values_[std::move(key)] = std::move(value); }
  size_t size() const { return values_.size(); }
  const std::map<std::string, ini::Value, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, ini::Value, std::less<>> values_;
};

class Sections {
 public:
  // The section of that name, or null.
  const Section* GetSection(std::string_view name) const;
  // All section names in ascending byte order.
  std::vector<std::string> List() const;

  // The section of that name, made empty when missing.
  Section& Mutable(std::string_view name);
  // Puts an empty section under the name, replacing one read before.
  Section& Reset(std::string name);
  bool empty() const { return container_.empty(); }

 private:
  std::map<std::string, Section, std::less<>> container_;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual zarq::base::Error VisitExpr(const AST& node) = 0;
  virtual zarq::base::Error VisitStatement(const AST& node) = 0;
};

// Fills Sections from the completed statements.
class DefaultVisitor final : public Visitor {
 public:
  zarq::base::Error VisitExpr(const AST& node) override;
  zarq::base::Error VisitStatement(const AST& node) override;

  // The section being filled ("" before the first header).
  std::string scope;
  ini::Sections Sections;
};

// Visits the nodes in order: expressions and expression statements through
// VisitExpr, statements and completed sections through VisitStatement; skip
// and comment nodes are passed over. The first error ends the walk.
zarq::base::Error Walk(std::span<const AST> nodes, Visitor& visitor);

}  // namespace zarq::internal::ini
