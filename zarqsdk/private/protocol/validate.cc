/*
 * Checks a record against the rules in its member descriptors and gathers the violations instead
 * of stopping at the first. Collect makes two passes over the members, one for the record's own
 * rules and one that calls Collect again for the records it holds. Nested results are added under
 * the member's name, so a problem deep in the tree keeps its path. ValidateRecord turns the
 * outcome into an error, or null when nothing was found.
 */
#include "zarqsdk/private/protocol/validate.h"

#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol {
namespace {

using shape::ConstValue;
using shape::Kind;

// Lets the second pass skip record types that have no rules, without reading the member.
bool Validates(const shape::TypeDesc* t) {
  return t->kind == Kind::kRecord && t->record->validates;
}

// The problems of a record and of the records it holds; null when there is
// none (a valid record costs no allocation).
std::shared_ptr<request::ErrInvalidParams> Collect(const shape::Record& r) {
  const shape::RecordDesc& desc = r.Descriptor();
  std::shared_ptr<request::ErrInvalidParams> invalid;
  // Creates the collection at the first violation; later calls add to the same one.
  const auto problems = [&]() -> request::ErrInvalidParams& {
    if (!invalid) invalid = std::make_shared<request::ErrInvalidParams>(std::string(desc.name));
    return *invalid;
  };
  for (const shape::Member& m : desc.members) {
    const bool required = m.Has(shape::kRequired);
    if (!required && !m.Has(shape::kHasMin)) continue;
    const ConstValue v = shape::MemberValue(r, m);
    const bool set = v.IsSet();
    const std::string_view name = m.name;
    if (required && !set) problems().Add(request::NewErrParamRequired(std::string(name)));
    // A missing member is never measured against its minimum, so a required one gives a single
    // problem, not two.
    if (!m.Has(shape::kHasMin) || !set) continue;
    switch (m.kind()) {
      case Kind::kString:
        // A text that is set but empty has size 0 and fails a minimum of 1, although it passes the
        // required check.
        if (static_cast<int64_t>(shape::AsString(v)->size()) < m.min) {
          problems().Add(request::NewErrParamMinLen(std::string(name), m.min));
        }
        break;
      case Kind::kBytes:
        if (static_cast<int64_t>(shape::AsBytes(v)->size()) < m.min) {
          problems().Add(request::NewErrParamMinLen(std::string(name), m.min));
        }
        break;
      case Kind::kList:
        if (static_cast<int64_t>(shape::ListSize(v)) < m.min)
          problems().Add(request::NewErrParamMinLen(std::string(name), m.min));
        break;
      case Kind::kMap:
        if (static_cast<int64_t>(v.type->map->size(v.slot)) < m.min) {
          problems().Add(request::NewErrParamMinLen(std::string(name), m.min));
        }
        break;
      case Kind::kInt64:
        if (*shape::AsInt64(v) < m.min)
          problems().Add(
              request::NewErrParamMinValue(std::string(name), static_cast<double>(m.min)));
        break;
      case Kind::kFloat64:
        if (*shape::AsFloat64(v) < static_cast<double>(m.min)) {
          problems().Add(
              request::NewErrParamMinValue(std::string(name), static_cast<double>(m.min)));
        }
        break;
      // The other kinds have neither a length nor a number to compare, so a minimum on them has no
      // effect.
      default:
        break;
    }
  }
  for (const shape::Member& m : desc.members) {
    const bool record = Validates(m.type);
    // The element type is read after the kind is known to be a list; the map test below keeps the
    // same order.
    const bool list = !record && m.kind() == Kind::kList && Validates(m.type->elem);
    const bool map = !record && !list && m.kind() == Kind::kMap && Validates(m.type->elem);
    if (!record && !list && !map) continue;
    const ConstValue v = shape::MemberValue(r, m);
    if (!v.IsSet()) continue;
    if (record) {
      if (auto nested = Collect(*shape::AsRecord(v)); nested && nested->Len() > 0)
        problems().AddNested(std::string(m.name), *nested);
    } else if (list) {
      for (size_t i = 0; i < shape::ListSize(v); ++i) {
        const ConstValue e = shape::ListElem(v, i);
        // Unset elements are skipped but still counted, so the index in the name is the position
        // in the caller's list.
        if (!e.IsSet()) continue;
        if (auto nested = Collect(*shape::AsRecord(e)); nested && nested->Len() > 0) {
          problems().AddNested(std::string(m.name) + "[" + std::to_string(i) + "]", *nested);
        }
      }
    } else {
      shape::ForEachEntry(v, [&](const std::string& key, const void* value) {
        const ConstValue e{value, m.type->elem};
        // Leaves just this entry; the visit goes on with the next.
        if (!e.IsSet()) return;
        if (auto nested = Collect(*shape::AsRecord(e)); nested && nested->Len() > 0) {
          problems().AddNested(std::string(m.name) + "[" + key + "]", *nested);
        }
      });
    }
  }
  return invalid;
}

}  // namespace

zarq::base::Error ValidateRecord(const shape::Record& record) {
  auto invalid = Collect(record);
  if (!invalid || invalid->Len() == 0) return nullptr;
  return invalid;
}

}  // namespace zarq::protocol
