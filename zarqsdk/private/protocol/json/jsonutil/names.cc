#include "zarqsdk/private/protocol/json/jsonutil/names.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "zarqsdk/zarq/zarqutil/prettify.h"

namespace zarq::protocol::json::jsonutil::internal {

std::string TypeName(const shape::TypeDesc& type) {
  switch (type.kind) {
    case shape::Kind::kString:
      return "*string";
    case shape::Kind::kInt64:
      return "*int64";
    case shape::Kind::kFloat64:
      return "*float64";
    case shape::Kind::kBool:
      return "*bool";
    case shape::Kind::kTime:
      return "*time.Time";
    case shape::Kind::kBytes:
      return "[]uint8";
    case shape::Kind::kJSONValue:
      return "zarq.JSONValue";
    case shape::Kind::kStream:
      return "zarq." + std::string(type.name);
    case shape::Kind::kRecord:
      return "*" + std::string(type.record ? type.record->name : "struct");
    case shape::Kind::kList:
      return "[]" + (type.elem ? TypeName(*type.elem) : std::string("interface {}"));
    case shape::Kind::kMap:
      return "map[string]" + (type.elem ? TypeName(*type.elem) : std::string("interface {}"));
  }
  return "unknown";
}

std::string ValueText(shape::ConstValue v) {
  if (!v.IsValid() || !v.IsSet()) return "<nil>";
  switch (v.kind()) {
    case shape::Kind::kString:
      return *shape::AsString(v);
    case shape::Kind::kInt64:
      return std::to_string(*shape::AsInt64(v));
    case shape::Kind::kFloat64: {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, *shape::AsFloat64(v));
      return std::string(buf, res.ptr);
    }
    case shape::Kind::kBool:
      return *shape::AsBool(v) ? "true" : "false";
    case shape::Kind::kTime:
      return shape::TimeText(*shape::AsTime(v));
    case shape::Kind::kBytes: {
      std::string out = "[";
      const auto& b = *shape::AsBytes(v);
      for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
    default:
      return zarqutil::Prettify(v);
  }
}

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
