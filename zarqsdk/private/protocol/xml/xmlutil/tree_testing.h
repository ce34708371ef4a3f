// Comparing two trees read from the same document (the tests and the fuzz
// target of the package compare the scanner's tree with expat's).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {

// "" when the trees are alike: the same names (namespace and local), texts,
// attributes in order and children in order, each child's parent the node
// holding it; else where they first differ.
inline std::string TreeDifference(const XMLNode& a, const XMLNode& b) {
  auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  std::vector<std::pair<const XMLNode*, const XMLNode*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    const std::string at = "at {" + std::string(x->Name.Space) + " " + std::string(x->Name.Local) +
                           "} (text " + quoted(x->Text) + "): ";
    if (x->Name != y->Name) {
      return at + "name {" + std::string(y->Name.Space) + " " + std::string(y->Name.Local) + "}";
    }
    if (x->Text != y->Text) return at + "text " + quoted(y->Text);
    if (x->Attr().size() != y->Attr().size()) {
      return at + std::to_string(x->Attr().size()) + " attributes against " +
             std::to_string(y->Attr().size());
    }
    for (size_t i = 0; i < x->Attr().size(); ++i) {
      const XMLAttr& p = x->Attr()[i];
      const XMLAttr& q = y->Attr()[i];
      if (!(p == q)) {
        return at + "attribute " + std::to_string(i) + " {" + std::string(p.Name.Space) + " " +
               std::string(p.Name.Local) + "}=" + quoted(p.Value) + " against {" +
               std::string(q.Name.Space) + " " + std::string(q.Name.Local) + "}=" + quoted(q.Value);
      }
    }
    if (x->Children().size() != y->Children().size()) {
      return at + std::to_string(x->Children().size()) + " children against " +
             std::to_string(y->Children().size());
    }
    for (size_t i = 0; i < x->Children().size(); ++i) {
      const XMLNode* c = x->Children()[i];
      const XMLNode* d = y->Children()[i];
      if (c->parent != x || d->parent != y) return at + "a child whose parent is another node";
      pending.emplace_back(c, d);
    }
  }
  return "";
}

}  // namespace zarq::protocol::xml::xmlutil
