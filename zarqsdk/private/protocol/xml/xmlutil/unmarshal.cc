// Filling records from a tree (the reader's second half) and error bodies.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"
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

// What a value's tags say about reading it ("xml" "-", flattened, the names
// of list items and map entries, the time format), read once per member of a
// record type for the whole fill. Items of lists and values of maps have no
// tags: kNoTags.
struct ValueTags {
  bool not_in_xml = false;
  bool flattened = false;
  std::string_view item_name = "member";
  std::string_view key_name = "key";
  std::string_view value_name = "value";
  std::string_view time_format = kISO8601TimeFormatName;
};
constexpr ValueTags kNoTags;

ValueTags ReadTags(shape::Tags tags) {
  ValueTags out;
  out.not_in_xml = tags.Get("xml") == "-";
  out.flattened = tags.IsSet(shape::tag::kFlattened);
  auto set = [&](std::string_view& field, std::string_view key) {
    if (std::string_view v = tags.Get(key); !v.empty()) field = v;
  };
  set(out.item_name, shape::tag::kLocationNameList);
  set(out.key_name, shape::tag::kLocationNameKey);
  set(out.value_name, shape::tag::kLocationNameValue);
  set(out.time_format, shape::tag::kTimestampFormat);
  return out;
}

// The children of an element sorted into one chain per member, for the
// members of one window of 64 (the matcher's): `head` is the first link of
// each member (-1 for none), `count` the length of its chain, and each link
// a child's index and the next link of the same member.
struct Chains {
  struct Link {
    uint32_t child;
    int32_t next;
  };
  int32_t head[64];
  uint32_t count[64];
  std::vector<Link> links;
};

// A record type as one fill reads it: the payload its marker names and,
// for each member, whether it is read at all (exported and not "xml" "-")
// and its tags. For a type of at most 64 members it also keeps the chains
// of the last element read into it, with the names of that element's
// children (the reader keeps each name once, so the items of a listing
// repeat the same views): an element whose children have the same names
// reuses them. `busy` while they are being walked (a type that holds
// itself sorts its inner elements on its own).
struct RecordPlan {
  const shape::RecordDesc* desc;
  std::string_view payload;
  std::vector<std::pair<bool, ValueTags>> members;
  std::vector<std::pair<const char*, size_t>> names;
  Chains chains;
  bool sorted = false;  // chains and names are set
  bool busy = false;
};

// The state of one fill. The walkers below return false when a value does
// not read, with its error here.
struct Fill {
  zarq::base::Error err;
  MemberMatcher matcher;
  // The plans of the record types met so far, and the last one looked up
  // by a hash of the descriptor's address.
  std::vector<std::unique_ptr<RecordPlan>> plans;
  RecordPlan* recent[16] = {};

  RecordPlan& PlanOf(const shape::RecordDesc& desc) {
    RecordPlan*& slot = recent[(reinterpret_cast<uintptr_t>(&desc) >> 4) % std::size(recent)];
    if (slot != nullptr && slot->desc == &desc) return *slot;
    for (const auto& p : plans) {
      if (p->desc == &desc) return *(slot = p.get());
    }
    auto plan = std::make_unique<RecordPlan>();
    plan->desc = &desc;
    plan->payload = desc.payload();
    const std::span<const shape::Member> members = desc.members;
    plan->members.reserve(members.size());
    for (const shape::Member& m : members) {
      const ValueTags tags = ReadTags(m.tags);
      plan->members.emplace_back(m.IsExported() && !tags.not_in_xml, tags);
    }
    plans.push_back(std::move(plan));
    return *(slot = plans.back().get());
  }
};

// Sorts `children` into the chains of the members of `window`.
void SortChildren(Fill& f, const shape::RecordDesc& desc, size_t window,
                  std::span<const XMLNode* const> children, Chains& out) {
  const size_t n = std::min<size_t>(64, desc.members.size() - window * 64);
  std::fill(out.head, out.head + n, -1);
  std::fill(out.count, out.count + n, 0);
  out.links.clear();
  for (size_t c = children.size(); c-- > 0;) {
    for (uint64_t mask = f.matcher.Match(desc, window, children[c]->Name.Local); mask != 0;
         mask &= mask - 1) {
      const int i = std::countr_zero(mask);
      out.links.push_back({static_cast<uint32_t>(c), out.head[i]});
      out.head[i] = static_cast<int32_t>(out.links.size() - 1);
      ++out.count[i];
    }
  }
}

bool SameNames(const std::vector<std::pair<const char*, size_t>>& names,
               std::span<const XMLNode* const> children) {
  if (names.size() != children.size()) return false;
  for (size_t c = 0; c < children.size(); ++c) {
    const std::string_view local = children[c]->Name.Local;
    if (names[c].first != local.data() || names[c].second != local.size()) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool ParseText(Fill& f, Value v, const XMLNode& node,
                                             const ValueTags& tags) {
  if (v.kind() == Kind::kString) {
    // The commonest value, assigned in place.
    auto& s = shape::AsString(v);
    if (s) {
      s->assign(node.Text);
    } else {
      s.emplace(node.Text);
    }
    return true;
  }
  auto done = protocol::ParseScalar(v, node.Text, tags.time_format);
  if (!done) {
    f.err = std::move(done.error());
    return false;
  }
  if (!*done) {
    f.err = zarq::base::Errorf("unsupported value: %v (%s)", ValueText(v), TypeName(*v.type));
    return false;
  }
  return true;
}

bool Parse(Fill& f, Value v, const XMLNode& node, const ValueTags& tags);

// A member's element: a scalar read in place, anything else through Parse.
[[gnu::always_inline]] inline bool ParseMember(Fill& f, Value v, const XMLNode& node,
                                               const ValueTags& tags) {
  switch (v.kind()) {
    case Kind::kRecord:
    case Kind::kList:
    case Kind::kMap:
      return Parse(f, v, node, tags);
    default:
      return ParseText(f, v, node, tags);
  }
}

// Fills `rec` from the element `node`. The payload (the member the whole
// element stands for) is named by the record's marker, or, for a record
// that is itself a payload, by the tags of the member holding it
// (`member_payload`).
bool ParseStruct(Fill& f, shape::Record& rec, const XMLNode& node,
                 const std::string_view* member_payload) {
  const shape::RecordDesc& desc = rec.Descriptor();
  RecordPlan& plan = f.PlanOf(desc);
  if (const std::string_view payload = member_payload ? *member_payload : plan.payload;
      !payload.empty()) {
    const shape::Member* m = desc.Find(payload);
    if (m == nullptr || m->kind() != Kind::kRecord) return true;
    Value pv = shape::MemberValue(rec, *m);
    const std::string_view inner = m->tags.Get(shape::tag::kPayload);
    return ParseStruct(f, *pv.type->ref->ensure(pv.slot), node, &inner);
  }
  // Member by member, in the record's order, each from its elements in
  // document order (else from an attribute of its name): the children are
  // first sorted into one chain per member.
  const std::span<const XMLNode* const> children = node.Children();
  const bool has_attrs = !node.Attr().empty();
  const std::span<const shape::Member> member_list = desc.members;
  const size_t members = member_list.size();
  const bool reuse = members <= 64 && !plan.busy;
  struct Release {
    bool* busy;
    ~Release() {
      if (busy != nullptr) *busy = false;
    }
  } release{reuse ? &plan.busy : nullptr};
  std::unique_ptr<Chains> own;
  for (size_t first = 0; first < members; first += 64) {
    const size_t window = first / 64;
    const size_t last = std::min(members, first + 64);
    Chains* chains;
    if (reuse) {
      plan.busy = true;
      chains = &plan.chains;
      if (!plan.sorted || !SameNames(plan.names, children)) {
        SortChildren(f, desc, window, children, *chains);
        plan.names.clear();
        for (const XMLNode* c : children) {
          plan.names.emplace_back(c->Name.Local.data(), c->Name.Local.size());
        }
        plan.sorted = true;
      }
    } else {
      if (!own) own = std::make_unique<Chains>();
      chains = own.get();
      SortChildren(f, desc, window, children, *chains);
    }
    const auto& links = chains->links;
    for (size_t i = first; i < last; ++i) {
      const auto& [read, tags] = plan.members[i];
      int32_t at = chains->head[i - first];
      // A member without elements may come from an attribute.
      if (!read || (at < 0 && !has_attrs)) continue;
      const shape::Member& m = member_list[i];
      Value v = shape::MemberValue(rec, m);
      if (at < 0) {
        if (auto attr = node.FindElem(WireName(m))) {
          XMLNode from_attr;
          from_attr.Text = *attr;
          if (!Parse(f, v, from_attr, tags)) return false;
        }
        continue;
      }
      if (v.kind() == Kind::kList && tags.flattened) {
        // Each element is one item: the list grows once by all of them
        // (and back to the items filled when one fails).
        const shape::ListOps& ops = *v.type->list;
        const size_t start = ops.size(v.slot);
        ops.resize(v.slot, start + chains->count[i - first]);
        for (size_t n = start; at >= 0; at = links[at].next, ++n) {
          if (!Parse(f, shape::ListElem(v, n), *children[links[at].child], kNoTags)) {
            ops.resize(v.slot, n + 1);
            return false;
          }
        }
        continue;
      }
      for (; at >= 0; at = links[at].next) {
        if (!ParseMember(f, v, *children[links[at].child], tags)) return false;
      }
    }
  }
  return true;
}

bool ParseList(Fill& f, Value v, const XMLNode& node, const ValueTags& tags) {
  const shape::ListOps& ops = *v.type->list;
  if (tags.flattened) {
    // The element is one item.
    const size_t n = ops.size(v.slot);
    ops.resize(v.slot, n + 1);
    return Parse(f, shape::ListElem(v, n), node, kNoTags);
  }
  const std::string_view item_name = tags.item_name;
  size_t count = 0;
  for (const XMLNode* c : node.Children()) count += c->Name.Local == item_name;
  if (count == 0) return true;
  // A wrapper met again adds its items after those of the first.
  const size_t start = ops.size(v.slot);
  ops.resize(v.slot, start + count);
  size_t i = start;
  for (const XMLNode* c : node.Children()) {
    if (c->Name.Local != item_name) continue;
    if (!Parse(f, shape::ListElem(v, i++), *c, kNoTags)) return false;
  }
  return true;
}

bool ParseMapEntry(Fill& f, Value v, const XMLNode& entry, const ValueTags& tags) {
  std::vector<const XMLNode*> keys = entry.ChildrenNamed(tags.key_name);
  std::vector<const XMLNode*> values = entry.ChildrenNamed(tags.value_name);
  for (size_t i = 0; i < keys.size(); ++i) {
    // A key without a value element gets an unset value.
    Value slot{v.type->map->insert(v.slot, std::string(keys[i]->Text)), v.type->elem};
    slot.Reset();
    if (i >= values.size()) continue;
    if (!Parse(f, slot, *values[i], kNoTags)) {
      f.err = zarq::base::Errorf("map value of key %q: %w", std::string(keys[i]->Text), f.err);
      return false;
    }
  }
  return true;
}

bool ParseMap(Fill& f, Value v, const XMLNode& node, const ValueTags& tags) {
  const shape::MapOps& ops = *v.type->map;
  if (!ops.is_set(v.slot)) ops.make(v.slot);
  if (tags.flattened) return ParseMapEntry(f, v, node, tags);
  for (const XMLNode* c : node.Children()) {
    if (c->Name.Local != "entry") continue;
    if (!ParseMapEntry(f, v, *c, tags)) return false;
  }
  return true;
}

bool Parse(Fill& f, Value v, const XMLNode& node, const ValueTags& tags) {
  if (tags.not_in_xml) return true;
  switch (v.kind()) {
    case Kind::kRecord:
      return ParseStruct(f, *v.type->ref->ensure(v.slot), node, nullptr);
    case Kind::kList:
      return ParseList(f, v, node, tags);
    case Kind::kMap:
      return ParseMap(f, v, node, tags);
    default:
      return ParseText(f, v, node, tags);
  }
}

zarq::base::Error FillFromTree(shape::Record& value, const XMLNode& top, std::string_view wrapper) {
  for (const XMLNode* root : top.Children()) {
    const XMLNode* element = root;
    if (!wrapper.empty()) {
      if (const XMLNode* inner = element->FirstChild(wrapper)) element = inner;
    }
    if (zarq::base::Error err = UnmarshalNode(value, *element)) return err;
  }
  return nullptr;
}

}  // namespace

zarq::base::Error UnmarshalNode(shape::Record& value, const XMLNode& element) {
  Fill f;
  if (!ParseStruct(f, value, element, nullptr)) return std::move(f.err);
  return nullptr;
}

zarq::base::Error UnmarshalXML(shape::Record& value, Reader& body, std::string_view wrapper) {
  auto doc = XMLToStruct(body);
  if (!doc) return doc.error();
  return FillFromTree(value, (*doc)->top(), wrapper);
}

zarq::base::Error UnmarshalXML(shape::Record& value, std::string_view document,
                               std::string_view wrapper) {
  auto doc = XMLToStruct(document);
  if (!doc) return doc.error();
  return FillFromTree(value, (*doc)->top(), wrapper);
}

zarq::base::Error UnmarshalXMLError(
    const std::function<zarq::base::Error(const XMLNode& first)>& decode, Reader& body) {
  std::string bytes;
  TreeReader reader(true);
  zarq::base::Error err = reader.ReadFrom(body, &bytes);
  if (!err) {
    std::unique_ptr<XMLDocument> doc = reader.Take();
    if (doc->top().Children().empty()) return nullptr;
    err = decode(*doc->top().Children().front());
  }
  if (!err) return nullptr;
  return zarqerr::NewUnmarshalError(err, "failed to unmarshal error message", std::move(bytes));
}

}  // namespace zarq::protocol::xml::xmlutil
