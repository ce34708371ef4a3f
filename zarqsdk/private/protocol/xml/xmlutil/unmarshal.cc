// Filling records from a tree (the reader's second half) and error bodies.
#include "base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"
#include "zarqsdk/private/protocol/xml/xmlutil/tags.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

using shape::Kind;
using shape::Value;

base::Error Parse(Value v, const XMLNode& node, const TagChain& tag);

base::Error ParseStruct(shape::Record& rec, const XMLNode& node, const TagChain& tag) {
  if (std::string_view payload = tag.Get(shape::tag::kPayload); !payload.empty()) {
    const shape::Member* m = rec.Descriptor().Find(payload);
    if (m == nullptr || m->kind() != Kind::kRecord) return nullptr;
    Value pv = shape::MemberValue(rec, *m);
    return ParseStruct(*pv.type->ref->ensure(pv.slot), node, TagChain{m->tags, {}, {}});
  }
  for (const shape::Member& m : rec.Descriptor().members) {
    if (!m.IsExported()) continue;
    // The wire name is the locationName, else the member's name.
    std::string_view name = m.wire_name;
    if (m.Has(shape::kFlattened)) {
      if (std::string_view item = m.tags.Get(shape::tag::kLocationNameList); !item.empty()) {
        name = item;
      }
    }
    const TagChain member_tag{m.tags, {}, {}};
    Value v = shape::MemberValue(rec, m);
    bool found = false;
    // The reader keeps each name once, so siblings of one name share its
    // text: the last texts seen to match or not spare comparing again.
    std::string_view same, other;
    auto identical = [](std::string_view a, std::string_view b) {
      return a.data() == b.data() && a.size() == b.size();
    };
    for (const XMLNode* child : node.Children()) {
      const std::string_view local = child->Name.Local;
      if (identical(local, other)) continue;
      if (!identical(local, same)) {
        if (local != name) {
          other = local;
          continue;
        }
        same = local;
      }
      found = true;
      if (base::Error err = Parse(v, *child, member_tag)) return err;
    }
    if (found) continue;
    if (auto attr = node.FindElem(name)) {
      XMLNode from_attr;
      from_attr.Text = *attr;
      if (base::Error err = Parse(v, from_attr, member_tag)) return err;
    }
  }
  return nullptr;
}

base::Error ParseList(Value v, const XMLNode& node, const TagChain& tag) {
  const shape::ListOps& ops = *v.type->list;
  if (tag.IsSet(shape::tag::kFlattened)) {
    // The element is one item.
    const size_t n = ops.size(v.slot);
    ops.resize(v.slot, n + 1);
    return Parse(shape::ListElem(v, n), node, {});
  }
  std::string_view item_name = tag.Get(shape::tag::kLocationNameList);
  if (item_name.empty()) item_name = "member";
  size_t count = 0;
  for (const XMLNode* c : node.Children()) count += c->Name.Local == item_name;
  if (count == 0) return nullptr;
  // A wrapper met again adds its items after those of the first.
  const size_t start = ops.size(v.slot);
  ops.resize(v.slot, start + count);
  size_t i = start;
  for (const XMLNode* c : node.Children()) {
    if (c->Name.Local != item_name) continue;
    if (base::Error err = Parse(shape::ListElem(v, i++), *c, {})) return err;
  }
  return nullptr;
}

base::Error ParseMapEntry(Value v, const XMLNode& entry, const TagChain& tag) {
  std::string_view kname = tag.Get(shape::tag::kLocationNameKey);
  std::string_view vname = tag.Get(shape::tag::kLocationNameValue);
  if (kname.empty()) kname = "key";
  if (vname.empty()) vname = "value";
  std::vector<const XMLNode*> keys = entry.ChildrenNamed(kname);
  std::vector<const XMLNode*> values = entry.ChildrenNamed(vname);
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key without a value element gets an unset value.
    Value slot{v.type->map->insert(v.slot, std::string(keys[i]->Text)), v.type->elem};
    slot.Reset();
    if (i >= values.size()) continue;
    if (base::Error err = Parse(slot, *values[i], {})) {
      return base::Errorf("map value of key %q: %w", std::string(keys[i]->Text), err);
    }
  }
  return nullptr;
}

base::Error ParseMap(Value v, const XMLNode& node, const TagChain& tag) {
  const shape::MapOps& ops = *v.type->map;
  if (!ops.is_set(v.slot)) ops.make(v.slot);
  if (tag.IsSet(shape::tag::kFlattened)) return ParseMapEntry(v, node, tag);
  for (const XMLNode* c : node.Children()) {
    if (c->Name.Local != "entry") continue;
    if (base::Error err = ParseMapEntry(v, *c, tag)) return err;
  }
  return nullptr;
}

base::Error ParseText(Value v, const XMLNode& node, const TagChain& tag) {
  std::string_view format;
  if (v.kind() == Kind::kTime) format = tag.Get(shape::tag::kTimestampFormat);
  auto done = protocol::ParseScalar(v, node.Text, format.empty() ? kISO8601TimeFormatName : format);
  if (!done) return done.error();
  if (!*done) return base::Errorf("unsupported value: %v (%s)", ValueText(v), TypeName(*v.type));
  return nullptr;
}

// Whether the tags mark the value as not read from XML ("xml" is "-"), as
// TagChain::Get would find it; spelled out, as every value asks.
bool NotInXML(const TagChain& tag) {
  for (const shape::Tag& t : tag.first.pairs()) {
    if (t.key == "xml") return t.value == "-";
  }
  for (const shape::Tag& t : tag.second.pairs()) {
    if (t.key == "xml") return t.value == "-";
  }
  return false;
}

base::Error Parse(Value v, const XMLNode& node, const TagChain& tag) {
  if (NotInXML(tag)) return nullptr;
  switch (v.kind()) {
    case Kind::kRecord: {
      shape::Record& rec = *v.type->ref->ensure(v.slot);
      return ParseStruct(rec, node, TagChain{rec.Descriptor().tags, {}, {}});
    }
    case Kind::kList:
      return ParseList(v, node, tag);
    case Kind::kMap:
      return ParseMap(v, node, tag);
    default:
      return ParseText(v, node, tag);
  }
}

base::Error FillFromTree(shape::Record& value, const XMLNode& top, std::string_view wrapper) {
  for (const XMLNode* root : top.Children()) {
    const XMLNode* element = root;
    if (!wrapper.empty()) {
      if (const XMLNode* inner = element->FirstChild(wrapper)) element = inner;
    }
    if (base::Error err = UnmarshalNode(value, *element)) return err;
  }
  return nullptr;
}

}  // namespace

base::Error UnmarshalNode(shape::Record& value, const XMLNode& element) {
  return ParseStruct(value, element, TagChain{value.Descriptor().tags, {}, {}});
}

base::Error UnmarshalXML(shape::Record& value, Reader& body, std::string_view wrapper) {
  auto doc = XMLToStruct(body);
  if (!doc) return doc.error();
  return FillFromTree(value, (*doc)->top(), wrapper);
}

base::Error UnmarshalXML(shape::Record& value, std::string_view document,
                         std::string_view wrapper) {
  auto doc = XMLToStruct(document);
  if (!doc) return doc.error();
  return FillFromTree(value, (*doc)->top(), wrapper);
}

base::Error UnmarshalXMLError(const std::function<base::Error(const XMLNode& first)>& decode,
                              Reader& body) {
  std::string bytes;
  TreeReader reader(true);
  base::Error err = reader.ReadFrom(body, &bytes);
  if (!err) {
    std::unique_ptr<XMLDocument> doc = reader.Take();
    if (doc->top().Children().empty()) return nullptr;
    err = decode(*doc->top().Children().front());
  }
  if (!err) return nullptr;
  return zarqerr::NewUnmarshalError(err, "failed to unmarshal error message", std::move(bytes));
}

}  // namespace zarq::protocol::xml::xmlutil
