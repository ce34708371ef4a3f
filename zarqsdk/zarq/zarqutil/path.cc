// SetValueAtPath: the path walk over records that creates what it passes.

#include <cctype>
#include <optional>

#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::zarqutil {
namespace {

using shape::ConstValue;
using shape::Kind;
using shape::Value;

// One place the walk reached: a record, or a slot that holds no record.
struct Node {
  // Set for a record, and the walk steps into members only through it. When null, slot is the
  // place to write.
  shape::Record* rec = nullptr;
  Value slot;
};

struct Component {
  std::string_view name;
  bool indexed = false;
  bool all = false;  // "[]": every element
  int64_t index = 0;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "name", "name[3]", "name[-1]" or "name[]" (the pattern (.+)\[(-?\d+)?\]$).
Component ParseComponent(std::string_view c) {
  // Starts as a plain name holding the whole text, so every early return below treats an
  // ill-formed suffix as part of the name: "a[x]" stays the name "a[x]".
  Component out{c};
  if (c.size() < 3 || c.back() != ']') return out;
  const size_t open = c.rfind('[');
  if (open == std::string_view::npos || open == 0) return out;
  std::string_view inner = c.substr(open + 1, c.size() - open - 2);
  if (!inner.empty()) {
    std::string_view digits = inner.front() == '-' ? inner.substr(1) : inner;
    if (digits.empty()) return out;
    for (char ch : digits) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return out;
    }
    int64_t v = 0;
    for (char ch : digits) v = v * 10 + (ch - '0');
    out.index = inner.front() == '-' ? -v : v;
  } else {
    out.all = true;
  }
  out.name = c.substr(0, open);
  out.indexed = true;
  return out;
}

// A reference is followed; an unset one first gets a new zero value.
std::optional<Node> Follow(Value v, bool create) {
  Node n;
  n.slot = v;
  if (v.kind() == Kind::kRecord) {
    n.rec = shape::AsRecord(v);
    if (n.rec == nullptr) {
      // Without create, an unset record ends this branch of the walk.
      if (!create) return std::nullopt;
      n.rec = v.type->ref->ensure(v.slot);
    }
    return n;
  }
  if (shape::IsReferenceKind(v.kind()) && !v.IsSet()) {
    if (!create) return std::nullopt;
    shape::SetZero(v);
  }
  return n;
}

std::vector<Node> WalkOne(shape::Record& root, std::string_view path, bool create,
                          bool clear_last) {
  // The set of places reached so far; each path component replaces it with the places one step
  // further. With "Children[].Key" and two elements, the second unset, the root leads to the list,
  // the list to one record and that record to its Key.
  std::vector<Node> current{Node{&root, {}}};
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    // Adjacent dots yield an empty part, and an empty path yields one; either makes the walk
    // return nothing.
    parts.push_back(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t pi = 0; pi < parts.size() && !current.empty(); ++pi) {
    const std::string_view c = Trim(parts[pi]);
    if (c.empty()) return {};
    const Component comp = ParseComponent(c);
    const bool last = pi + 1 == parts.size();
    std::vector<Node> next;
    for (const Node& node : current) {
      if (node.rec == nullptr) continue;
      shape::Record& rec = *node.rec;
      // The wildcard passes create as false to Follow, so it never fills in an unset member.
      if (comp.name == "*") {
        for (const shape::Member& m : rec.Descriptor().members) {
          if (auto n = Follow(shape::MemberValue(rec, m), false)) next.push_back(*n);
        }
        continue;
      }
      const shape::Member* m = rec.Descriptor().FindForPath(comp.name);
      if (m == nullptr) continue;
      const Value v = shape::MemberValue(rec, *m);
      // When clearing, the last member is reset directly; following it would first create the
      // value that is to go away.
      if (clear_last && last && !comp.indexed && shape::IsReferenceKind(v.kind())) {
        v.Reset();
        return {Node{nullptr, v}};
      }
      if (auto n = Follow(v, create)) next.push_back(*n);
    }
    if (comp.indexed) {
      std::vector<Node> picked;
      // The index applies to the member just reached, so only set lists pass; selected elements
      // that are unset references are dropped rather than created.
      for (const Node& node : next) {
        const Value list = node.slot;
        if (node.rec != nullptr || !list.IsValid() || list.kind() != Kind::kList || !list.IsSet())
          continue;
        const auto len = static_cast<int64_t>(shape::ListSize(list));
        auto take = [&](int64_t i) {
          if (auto n = Follow(shape::ListElem(list, static_cast<size_t>(i)), false))
            picked.push_back(*n);
        };
        if (comp.all) {
          for (int64_t i = 0; i < len; ++i) take(i);
        } else {
          // Lists are not grown: an index outside the list addresses nothing.
          const int64_t i = comp.index < 0 ? len + comp.index : comp.index;
          // For a length of 3, index -1 becomes 2, while -4 becomes -1 and is refused.
          if (i >= 0 && i < len) take(i);
        }
      }
      next = std::move(picked);
    }
    current = std::move(next);
  }
  return current;
}

std::vector<Node> Walk(shape::Record& root, std::string_view path, bool create, bool clear_last) {
  if (path.find("||") == std::string_view::npos) return WalkOne(root, path, create, clear_last);
  for (size_t start = 0;;) {
    const size_t bar = path.find("||", start);
    // Alternatives are tried left to right and the first that reaches any place wins; those after
    // it are not walked, so they create nothing.
    auto found =
        WalkOne(root, path.substr(start, bar == std::string_view::npos ? bar : bar - start), create,
                clear_last);
    if (!found.empty()) return found;
    if (bar == std::string_view::npos) return {};
    start = bar + 2;
  }
}

// The zero value of a slot's type: an empty scalar, an unset composite.
void StoreZero(Value d) {
  if (!shape::SetZero(d)) d.Reset();
}

// Stores what `s` holds (same type) into `d` without duplicating composites.
void Assign(Value d, ConstValue s) {
  switch (s.kind()) {
    case Kind::kJSONValue:
      shape::AsJSONValue(d) = shape::AsJSONValue(s);
      break;
    case Kind::kStream:
      d.type->stream->assign(d.slot, shape::AsStream(s));
      break;
    case Kind::kRecord:
      d.type->ref->assign(d.slot, s.type->ref->shared(s.slot));
      break;
    case Kind::kList:
      // The operations of d.type read s.slot here, which is why SetValue compares the types before
      // it calls Assign.
      d.type->list->share(d.slot, s.slot);
      break;
    case Kind::kMap:
      d.type->map->share(d.slot, s.slot);
      break;
    default:
      shape::CopyScalar(d, s);
      break;
  }
}

// Gives a record the members of another of its type (a shallow copy).
void AssignRecord(shape::Record& d, const shape::Record* s) {
  for (const shape::Member& m : d.Descriptor().members) {
    // One member description serves both records, so s must have d's descriptor; SetValue checks
    // this first.
    const Value dv = shape::MemberValue(d, m);
    if (s == nullptr) {
      dv.Reset();
    } else {
      Assign(dv, shape::MemberValue(*s, m));
    }
  }
}

void SetValue(const Node& target, ConstValue x) {
  if (target.rec != nullptr) {
    // Null empties the record's members and leaves the record itself where it is, for example as
    // an element of its list.
    if (!x.IsValid()) return AssignRecord(*target.rec, nullptr);
    if (x.kind() != Kind::kRecord || x.type->record != &target.rec->Descriptor()) return;
    // An unset x of the right type gives a null src, which empties the target as null does.
    const shape::Record* src = shape::AsRecord(x);
    if (src != target.rec) AssignRecord(*target.rec, src);
    return;
  }
  const Value d = target.slot;
  if (!x.IsValid()) return StoreZero(d);
  if (!shape::SameType(*d.type, *x.type)) return;
  if (shape::IsReferenceKind(x.kind()) && !x.IsSet()) return StoreZero(d);
  Assign(d, x);
}

}  // namespace

void SetValueAtPath(shape::Record& record, std::string_view path, ConstValue x) {
  for (const Node& target : Walk(record, path, true, !x.IsValid())) {
    // Clearing a last member already reset its slot during the walk; going on would let StoreZero
    // call SetZero on it and could leave a zero value where unset was asked for.
    if (target.rec == nullptr && shape::IsReferenceKind(target.slot.kind()) && !target.slot.IsSet())
      continue;
    SetValue(target, x);
  }
}

void SetValueAtPath(shape::Record& record, std::string_view path, std::nullptr_t) {
  SetValueAtPath(record, path, ConstValue{});
}

void SetValueAtPath(shape::Record& record, std::string_view path, const std::string& x) {
  // The slot type reads a std::optional, so the text is boxed; ConstValue holds only the address,
  // and v lives until the call returns.
  const std::optional<std::string> v = x;
  SetValueAtPath(record, path, ConstValue{&v, &shape::kStringType});
}

// Without this overload a string literal would convert to bool, since a built-in pointer
// conversion ranks above the conversion to std::string.
void SetValueAtPath(shape::Record& record, std::string_view path, const char* x) {
  SetValueAtPath(record, path, std::string(x));
}

// The argument should already be an int64_t, because a plain int is ambiguous between this
// overload and the bool one.
void SetValueAtPath(shape::Record& record, std::string_view path, int64_t x) {
  const std::optional<int64_t> v = x;
  SetValueAtPath(record, path, ConstValue{&v, &shape::kInt64Type});
}

void SetValueAtPath(shape::Record& record, std::string_view path, bool x) {
  const std::optional<bool> v = x;
  SetValueAtPath(record, path, ConstValue{&v, &shape::kBoolType});
}

}  // namespace zarq::zarqutil
