#include "zarqsdk/private/protocol/validate.h"

#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol {
namespace {

using shape::ConstValue;
using shape::Kind;

bool Validates(const shape::TypeDesc* t) {
  return t->kind == Kind::kRecord && t->record->validates;
}

std::shared_ptr<request::ErrInvalidParams> Collect(const shape::Record& r) {
  const shape::RecordDesc& desc = r.Descriptor();
  auto invalid = std::make_shared<request::ErrInvalidParams>(std::string(desc.name));
  for (const shape::Member& m : desc.members) {
    const ConstValue v = shape::MemberValue(r, m);
    const std::string name(m.name);
    if (m.Has(shape::kRequired) && !v.IsSet()) invalid->Add(request::NewErrParamRequired(name));
    if (!m.Has(shape::kHasMin) || !v.IsSet()) continue;
    switch (m.kind()) {
      case Kind::kString:
        if (static_cast<int64_t>(shape::AsString(v)->size()) < m.min) {
          invalid->Add(request::NewErrParamMinLen(name, m.min));
        }
        break;
      case Kind::kBytes:
        if (static_cast<int64_t>(shape::AsBytes(v)->size()) < m.min) {
          invalid->Add(request::NewErrParamMinLen(name, m.min));
        }
        break;
      case Kind::kList:
        if (static_cast<int64_t>(shape::ListSize(v)) < m.min)
          invalid->Add(request::NewErrParamMinLen(name, m.min));
        break;
      case Kind::kMap:
        if (static_cast<int64_t>(v.type->map->size(v.slot)) < m.min) {
          invalid->Add(request::NewErrParamMinLen(name, m.min));
        }
        break;
      case Kind::kInt64:
        if (*shape::AsInt64(v) < m.min)
          invalid->Add(request::NewErrParamMinValue(name, static_cast<double>(m.min)));
        break;
      case Kind::kFloat64:
        if (*shape::AsFloat64(v) < static_cast<double>(m.min)) {
          invalid->Add(request::NewErrParamMinValue(name, static_cast<double>(m.min)));
        }
        break;
      default:
        break;
    }
  }
  for (const shape::Member& m : desc.members) {
    const ConstValue v = shape::MemberValue(r, m);
    if (!v.IsSet()) continue;
    if (Validates(m.type)) {
      if (auto nested = Collect(*shape::AsRecord(v)); nested->Len() > 0)
        invalid->AddNested(std::string(m.name), *nested);
    } else if (m.kind() == Kind::kList && Validates(m.type->elem)) {
      for (size_t i = 0; i < shape::ListSize(v); ++i) {
        const ConstValue e = shape::ListElem(v, i);
        if (!e.IsSet()) continue;
        if (auto nested = Collect(*shape::AsRecord(e)); nested->Len() > 0) {
          invalid->AddNested(std::string(m.name) + "[" + std::to_string(i) + "]", *nested);
        }
      }
    } else if (m.kind() == Kind::kMap && Validates(m.type->elem)) {
      shape::ForEachEntry(v, [&](const std::string& key, const void* value) {
        const ConstValue e{value, m.type->elem};
        if (!e.IsSet()) return;
        if (auto nested = Collect(*shape::AsRecord(e)); nested->Len() > 0) {
          invalid->AddNested(std::string(m.name) + "[" + key + "]", *nested);
        }
      });
    }
  }
  return invalid;
}

}  // namespace

zarq::base::Error ValidateRecord(const shape::Record& record) {
  auto invalid = Collect(record);
  if (invalid->Len() == 0) return nullptr;
  return invalid;
}

}  // namespace zarq::protocol
