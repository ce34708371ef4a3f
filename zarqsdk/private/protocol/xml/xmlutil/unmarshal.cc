// Filling records from a tree (the reader's second half) and error bodies.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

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

// The wire name is the locationName, else the member's name; the items of a
// flattened list may carry a name of their own.
std::string_view WireName(const shape::Member& m) {
  if (m.Has(shape::kFlattened)) {
    if (std::string_view item = m.tags.Get(shape::tag::kLocationNameList); !item.empty()) {
      return item;
    }
  }
  return m.wire_name;
}

// Which members of a record the child elements of each name are read into,
// remembered for one fill. The reader keeps each name once per document, so
// the siblings of one name (the items of a listing, say) share its text and
// its entry here. Members are taken 64 at a time: bit i of a mask stands
// for member `window * 64 + i`.
class MemberMatcher {
 public:
  uint64_t Match(const shape::RecordDesc& desc, size_t window, std::string_view local) {
    const uint64_t key = (reinterpret_cast<uintptr_t>(local.data()) ^
                          reinterpret_cast<uintptr_t>(&desc) * 31 ^ window) +
                         local.size();
    // Two ways: the entry at the hash and its neighbour; a new entry goes
    // first and the one it displaces becomes the neighbour.
    const size_t at = (key * 0x9E3779B97F4A7C15u) >> (64 - kEntryBits);
    Entry& e = entries_[at];
    if (e.Is(desc, window, local)) return e.mask;
    Entry& other = entries_[at ^ 1];
    if (other.Is(desc, window, local)) return other.mask;
    other = e;
    e = {&desc, window, local.data(), local.size(), Compute(desc, window, local)};
    return e.mask;
  }

 private:
  static uint64_t Compute(const shape::RecordDesc& desc, size_t window, std::string_view local) {
    uint64_t mask = 0;
    const std::span<const shape::Member> members = desc.members;
    const size_t first = window * 64;
    const size_t last = std::min(members.size(), first + 64);
    for (size_t i = first; i < last; ++i) {
      if (WireName(members[i]) == local) mask |= uint64_t{1} << (i - first);
    }
    return mask;
  }

  struct Entry {
    const shape::RecordDesc* desc = nullptr;
    size_t window = 0;
    const char* data = nullptr;
    size_t size = 0;
    uint64_t mask = 0;

    bool Is(const shape::RecordDesc& d, size_t w, std::string_view local) const {
      return desc == &d && window == w && data == local.data() && size == local.size();
    }
  };
  static constexpr int kEntryBits = 7;
  Entry entries_[size_t{1} << kEntryBits];
};

// The state of one fill.
struct Fill {
  MemberMatcher matcher;
};

base::Error Parse(Fill& f, Value v, const XMLNode& node, const TagChain& tag);

base::Error ParseStruct(Fill& f, shape::Record& rec, const XMLNode& node, const TagChain& tag) {
  const shape::RecordDesc& desc = rec.Descriptor();
  if (std::string_view payload = tag.Get(shape::tag::kPayload); !payload.empty()) {
    const shape::Member* m = desc.Find(payload);
    if (m == nullptr || m->kind() != Kind::kRecord) return nullptr;
    Value pv = shape::MemberValue(rec, *m);
    return ParseStruct(f, *pv.type->ref->ensure(pv.slot), node, TagChain{m->tags, {}, {}});
  }
  // Member by member, in the record's order, each from its elements in
  // document order (else from an attribute of its name): the children are
  // first sorted into one chain per member.
  const std::span<const XMLNode* const> children = node.Children();
  struct Link {
    uint32_t child;
    int32_t next;
  };
  Link few[32];
  std::vector<Link> many;
  size_t links = 0;
  auto push = [&](uint32_t child, int32_t next) {
    if (links == std::size(few)) many.assign(few, few + links);
    if (links < std::size(few)) {
      few[links] = {child, next};
    } else {
      many.push_back({child, next});
    }
    return static_cast<int32_t>(links++);
  };
  auto link = [&](int32_t at) -> const Link& {
    return links <= std::size(few) ? few[at] : many[static_cast<size_t>(at)];
  };
  const std::span<const shape::Member> members = desc.members;
  for (size_t first = 0; first < members.size(); first += 64) {
    const size_t window = first / 64;
    const size_t last = std::min(members.size(), first + 64);
    int32_t head[64];
    std::fill(head, head + (last - first), -1);
    links = 0;
    many.clear();
    for (size_t c = children.size(); c-- > 0;) {
      for (uint64_t mask = f.matcher.Match(desc, window, children[c]->Name.Local); mask != 0;
           mask &= mask - 1) {
        const int i = std::countr_zero(mask);
        head[i] = push(static_cast<uint32_t>(c), head[i]);
      }
    }
    for (size_t i = first; i < last; ++i) {
      const shape::Member& m = members[i];
      if (!m.IsExported()) continue;
      const TagChain member_tag{m.tags, {}, {}};
      Value v = shape::MemberValue(rec, m);
      if (int32_t at = head[i - first]; at >= 0) {
        for (; at >= 0; at = link(at).next) {
          if (base::Error err = Parse(f, v, *children[link(at).child], member_tag)) return err;
        }
        continue;
      }
      if (auto attr = node.FindElem(WireName(m))) {
        XMLNode from_attr;
        from_attr.Text = *attr;
        if (base::Error err = Parse(f, v, from_attr, member_tag)) return err;
      }
    }
  }
  return nullptr;
}

base::Error ParseList(Fill& f, Value v, const XMLNode& node, const TagChain& tag) {
  const shape::ListOps& ops = *v.type->list;
  if (tag.IsSet(shape::tag::kFlattened)) {
    // The element is one item.
    const size_t n = ops.size(v.slot);
    ops.resize(v.slot, n + 1);
    return Parse(f, shape::ListElem(v, n), node, {});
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
    if (base::Error err = Parse(f, shape::ListElem(v, i++), *c, {})) return err;
  }
  return nullptr;
}

base::Error ParseMapEntry(Fill& f, Value v, const XMLNode& entry, const TagChain& tag) {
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
    if (base::Error err = Parse(f, slot, *values[i], {})) {
      return base::Errorf("map value of key %q: %w", std::string(keys[i]->Text), err);
    }
  }
  return nullptr;
}

base::Error ParseMap(Fill& f, Value v, const XMLNode& node, const TagChain& tag) {
  const shape::MapOps& ops = *v.type->map;
  if (!ops.is_set(v.slot)) ops.make(v.slot);
  if (tag.IsSet(shape::tag::kFlattened)) return ParseMapEntry(f, v, node, tag);
  for (const XMLNode* c : node.Children()) {
    if (c->Name.Local != "entry") continue;
    if (base::Error err = ParseMapEntry(f, v, *c, tag)) return err;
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

base::Error Parse(Fill& f, Value v, const XMLNode& node, const TagChain& tag) {
  if (NotInXML(tag)) return nullptr;
  switch (v.kind()) {
    case Kind::kRecord: {
      shape::Record& rec = *v.type->ref->ensure(v.slot);
      return ParseStruct(f, rec, node, TagChain{rec.Descriptor().tags, {}, {}});
    }
    case Kind::kList:
      return ParseList(f, v, node, tag);
    case Kind::kMap:
      return ParseMap(f, v, node, tag);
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
  Fill f;
  return ParseStruct(f, value, element, TagChain{value.Descriptor().tags, {}, {}});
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
