#include "zarqsdk/private/protocol/json/jsonutil/names.h"

#include <algorithm>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::protocol::json::jsonutil::internal {

namespace {

// The two printed forms of a JSON value: the detailed one shows each value's
// kind (quoted texts, json.Number("3"), typed composites), the natural one
// its plain text. Walks with a stack of its own, so that the depth of the
// value never reaches the call stack.
void Print(std::string& out, const zarq::base::json::Value& root, bool detailed) {
  using Type = zarq::base::json::Value::Type;
  struct Open {
    const zarq::base::json::Value* value;
    std::vector<const zarq::base::json::Member*> members;  // objects: keys sorted
    size_t next = 0;
  };
  std::vector<Open> open;
  const zarq::base::json::Value* v = &root;
  for (;;) {
    // Print `v`, or open it when it is a composite.
    switch (v->type()) {
      case Type::kNull:
        out += "<nil>";
        break;
      case Type::kBool:
        out += v->bool_value() ? "true" : "false";
        break;
      case Type::kNumber:
        out += detailed ? "json.Number(" + zarq::base::strfmt::Quote(v->text()) + ")" : v->text();
        break;
      case Type::kString:
        out += detailed ? zarq::base::strfmt::Quote(v->text()) : v->text();
        break;
      case Type::kArray:
        out += detailed ? "[]interface {}{" : "[";
        open.push_back({v, {}});
        break;
      case Type::kObject: {
        // Keys sorted, as maps print.
        Open o{v, {}};
        for (const auto& m : v->members()) o.members.push_back(&m);
        std::stable_sort(o.members.begin(), o.members.end(),
                         [](auto* a, auto* b) { return a->key < b->key; });
        out += detailed ? "map[string]interface {}{" : "map[";
        open.push_back(std::move(o));
        break;
      }
    }
    // Find the next value to print, closing the composites that are done.
    v = nullptr;
    while (!open.empty() && !v) {
      Open& o = open.back();
      const bool object = o.value->is_object();
      const size_t size = object ? o.members.size() : o.value->items().size();
      if (o.next == size) {
        out += detailed ? "}" : "]";
        open.pop_back();
        continue;
      }
      if (o.next > 0) out += detailed ? ", " : " ";
      if (object) {
        const zarq::base::json::Member* m = o.members[o.next];
        out += detailed ? zarq::base::strfmt::Quote(m->key) : m->key;
        out += ':';
        v = &m->value;
      } else {
        v = &o.value->items()[o.next];
      }
      ++o.next;
    }
    if (!v) return;
  }
}

}  // namespace

std::string DetailedText(const zarq::base::json::Value& v) {
  std::string out;
  Print(out, v, true);
  return out;
}

std::string NaturalText(const zarq::base::json::Value& v) {
  std::string out;
  Print(out, v, false);
  return out;
}

}  // namespace zarq::protocol::json::jsonutil::internal
