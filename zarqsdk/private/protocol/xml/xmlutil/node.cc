#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {

std::string StartElementText(const XMLName& name, const std::vector<XMLAttr>& attrs) {
  std::string out = "{{" + name.Space + " " + name.Local + "} [";
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{{" + attrs[i].Name.Space + " " + attrs[i].Name.Local + "} " + attrs[i].Value + "}";
  }
  return out + "]}";
}

std::vector<const XMLNode*> XMLNode::ChildrenNamed(std::string_view local) const {
  std::vector<const XMLNode*> out;
  for (const auto& c : children_) {
    if (c->Name.Local == local) out.push_back(c.get());
  }
  return out;
}

const XMLNode* XMLNode::FirstChild(std::string_view local) const {
  for (const auto& c : children_) {
    if (c->Name.Local == local) return c.get();
  }
  return nullptr;
}

XMLNode& XMLNode::AddChild(std::unique_ptr<XMLNode> child) {
  child->parent = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

XMLNode& XMLNode::AddChild(std::string local) {
  return AddChild(std::make_unique<XMLNode>(XMLName{"", std::move(local)}));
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
