#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

#include <new>

namespace zarq::protocol::xml::xmlutil {

std::string StartElementText(const XMLName& name, const std::pmr::vector<XMLAttr>& attrs) {
  std::string out = "{{";
  out.append(name.Space).append(" ").append(name.Local).append("} [");
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out += ' ';
    out.append("{{").append(attrs[i].Name.Space).append(" ").append(attrs[i].Name.Local);
    out.append("} ").append(attrs[i].Value).append("}");
  }
  return out + "]}";
}

XMLNode::XMLNode(std::pmr::memory_resource* arena)
    : Name{std::pmr::string(arena), std::pmr::string(arena)},
      Text(arena),
      Attr(arena),
      namespaces(arena),
      arena_(arena),
      children_(arena) {}

XMLNode::~XMLNode() = default;

std::vector<const XMLNode*> XMLNode::ChildrenNamed(std::string_view local) const {
  std::vector<const XMLNode*> out;
  for (const XMLNode* c : children_) {
    if (c->Name.Local == local) out.push_back(c);
  }
  return out;
}

const XMLNode* XMLNode::FirstChild(std::string_view local) const {
  for (const XMLNode* c : children_) {
    if (c->Name.Local == local) return c;
  }
  return nullptr;
}

XMLNode& XMLNode::AddChild(std::string_view local) {
  void* mem = arena_->allocate(sizeof(XMLNode), alignof(XMLNode));
  auto* child = new (mem) XMLNode(arena_);
  child->Name.Local = local;
  child->parent = this;
  children_.push_back(child);
  return *child;
}

XMLDocument::XMLDocument() : arena_(16 * 1024), top_(&arena_) {}

XMLDocument::~XMLDocument() {
  // Without recursion, so that no nesting depth can exhaust the stack. The
  // arena frees the memory at once afterwards.
  std::vector<XMLNode*> pending(top_.Children().begin(), top_.Children().end());
  while (!pending.empty()) {
    XMLNode* n = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), n->Children().begin(), n->Children().end());
    n->~XMLNode();
  }
}

std::optional<std::string_view> XMLNode::FindElem(std::string_view name) const {
  for (const XMLAttr& a : Attr) {
    std::string_view alias = a.Name.Space;
    if (auto it = namespaces.find(a.Name.Space); it != namespaces.end()) alias = it->second;
    if (name.size() == alias.size() + 1 + a.Name.Local.size() && name.starts_with(alias) &&
        name[alias.size()] == ':' && name.ends_with(a.Name.Local)) {
      return a.Value;
    }
  }
  return std::nullopt;
}

}  // namespace zarq::protocol::xml::xmlutil
