#include "zarqsdk/internal/ini/sections.h"

#include "zarqsdk/internal/ini/parse_error.h"

namespace zarq::internal::ini {

const ini::Value* Section::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::pair<ini::ValueType, bool> Section::ValueType(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? std::pair{v->Type, true} : std::pair{ini::ValueType::kNone, false};
}

std::string Section::String(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->StringValue() : std::string();
}

std::pair<bool, bool> Section::Bool(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->BoolValue() : ini::Value().BoolValue();
}

std::pair<int64_t, bool> Section::Int(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->IntValue() : ini::Value().IntValue();
}

std::pair<double, bool> Section::Float64(std::string_view key) const {
  const ini::Value* v = Get(key);
  return v ? v->FloatValue() : ini::Value().FloatValue();
}

const Section* Sections::GetSection(std::string_view name) const {
  auto it = container_.find(name);
  return it == container_.end() ? nullptr : &it->second;
}

std::vector<std::string> Sections::List() const {
  std::vector<std::string> names;
  names.reserve(container_.size());
  for (const auto& [name, section] : container_) names.push_back(name);
  return names;  // std::map keeps byte order
}

Section& Sections::Mutable(std::string_view name) {
  auto it = container_.find(name);
  if (it == container_.end()) it = container_.emplace(std::string(name), Section()).first;
  return it->second;
}

Section& Sections::Reset(std::string name) {
  Section& section = container_[std::move(name)];
  section = Section();
  return section;
}

zarq::base::Error DefaultVisitor::VisitExpr(const AST& node) {
  if (node.Kind != ASTKind::kExprStatement || node.Children.empty() ||
      node.Children.front().Children.size() < 2) {
    return NewParseError(zarq::base::Sprintf("unsupported expression %v", node.String()),
                         node.Line);
  }
  const AST& assignment = node.Children.front();
  const Token& value = assignment.Children[1].Root;
  Sections.Mutable(scope).Set(assignment.Children[0].Root.raw,
                              ini::Value(value.ValueType, value.raw));
  return nullptr;
}

zarq::base::Error DefaultVisitor::VisitStatement(const AST& node) {
  if (node.Kind != ASTKind::kCompletedSection || node.Children.empty()) {
    return NewParseError(zarq::base::Sprintf("unsupported statement: %s", ASTKindName(node.Kind)),
                         node.Line);
  }
  const AST& child = node.Children.front();
  if (child.Kind != ASTKind::kSectionStatement) {
    return NewParseError(
        zarq::base::Sprintf("unsupported child statement: %T",
                            zarq::base::strfmt::Arg::Typed("ini.AST", child.String())),
        node.Line);
  }
  scope = child.Root.raw;
  Sections.Reset(scope);
  return nullptr;
}

zarq::base::Error Walk(std::span<const AST> nodes, Visitor& visitor) {
  for (const AST& node : nodes) {
    zarq::base::Error err;
    switch (node.Kind) {
      case ASTKind::kExpr:
      case ASTKind::kExprStatement:
        err = visitor.VisitExpr(node);
        break;
      case ASTKind::kStmt:
      case ASTKind::kCompletedSection:
        err = visitor.VisitStatement(node);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return nullptr;
}

}  // namespace zarq::internal::ini
