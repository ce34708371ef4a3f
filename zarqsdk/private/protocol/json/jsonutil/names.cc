#include "zarqsdk/private/protocol/json/jsonutil/names.h"

#include <algorithm>
#include <vector>

#include "base/strfmt/strfmt.h"

namespace zarq::protocol::json::jsonutil::internal {

namespace {

// The two printed forms of a JSON value: the detailed one shows each value's
// kind (quoted texts, json.Number("3"), typed composites), the natural one
// its plain text.
void Print(std::string& out, const base::json::Value& v, bool detailed) {
  using Type = base::json::Value::Type;
  switch (v.type()) {
    case Type::kNull:
      out += "<nil>";
      return;
    case Type::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Type::kNumber:
      out += detailed ? "json.Number(" + base::strfmt::Quote(v.text()) + ")" : v.text();
      return;
    case Type::kString:
      out += detailed ? base::strfmt::Quote(v.text()) : v.text();
      return;
    case Type::kArray:
      out += detailed ? "[]interface {}{" : "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += detailed ? ", " : " ";
        Print(out, v.items()[i], detailed);
      }
      out += detailed ? "}" : "]";
      return;
    case Type::kObject: {
      // Keys sorted, as maps print.
      std::vector<const base::json::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](auto* a, auto* b) { return a->key < b->key; });
      out += detailed ? "map[string]interface {}{" : "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += detailed ? ", " : " ";
        out += detailed ? base::strfmt::Quote(members[i]->key) : members[i]->key;
        out += ':';
        Print(out, members[i]->value, detailed);
      }
      out += detailed ? "}" : "]";
      return;
    }
  }
}

}  // namespace

std::string DetailedText(const base::json::Value& v) {
  std::string out;
  Print(out, v, true);
  return out;
}

std::string NaturalText(const base::json::Value& v) {
  std::string out;
  Print(out, v, false);
  return out;
}

}  // namespace zarq::protocol::json::jsonutil::internal
