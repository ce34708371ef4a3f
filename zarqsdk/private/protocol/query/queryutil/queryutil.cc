/*
 * Flattens an input record into form names and text values by walking its descriptor. Parse starts
 * at the record with an empty prefix; Value picks an encoder by kind, and Struct, List and Map
 * lengthen the dotted prefix and call Value again for what they hold, until Scalar writes one text
 * under the finished name. The form is shared by reference through the whole walk. The first error
 * ends the walk, and what was set before it stays in the form.
 */
#include "zarqsdk/private/protocol/query/queryutil/queryutil.h"

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/idempotency.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol::query::queryutil {
namespace {

using shape::ConstValue;
using shape::Kind;

class QueryParser {
 public:
  QueryParser(Form& form, bool nodra) : form_(form), nodra_(nodra) {}

  zarq::base::Error Value(ConstValue v, const std::string& prefix, const shape::Tags& tag) {
    if (!v.IsValid() || !v.IsSet()) return nullptr;
    switch (v.kind()) {
      case Kind::kRecord:
        return Struct(*shape::AsRecord(v), prefix);
      case Kind::kList:
        return List(v, prefix, tag);
      case Kind::kMap:
        return Map(v, prefix, tag);
      default:
        return Scalar(v, prefix, tag);
    }
  }

  // A nested record hands its members its own dotted name as prefix; the top record has an empty
  // one, so its members get no leading ".".
  zarq::base::Error Struct(const shape::Record& rec, const std::string& prefix) {
    for (const shape::Member& m : rec.Descriptor().members) {
      if (!m.IsExported() || m.Has(shape::kIgnore)) continue;
      ConstValue v = shape::MemberValue(rec, m);
      // Declared outside the branch because v may point at it until Value below has run. The fresh
      // token goes into the form while the record itself stays unset.
      std::optional<std::string> token;
      if (CanSetIdempotencyToken(v, m.tags)) {
        auto fresh = GetIdempotencyToken();
        if (!fresh) return fresh.error();
        token = std::move(*fresh);
        v = ConstValue{&token, v.type};
      }
      std::string name;
      // A queryName is used as it stands; the capitalising below touches just the location names,
      // as in "zone" to "Zone".
      if (nodra_) name = m.tags.Get(shape::tag::kQueryName);
      if (name.empty()) {
        if (m.Has(shape::kFlattened) && m.tags.IsSet(shape::tag::kLocationNameList)) {
          name = m.tags.Get(shape::tag::kLocationNameList);
        } else {
          name = m.tags.Get(shape::tag::kLocationName);
        }
        if (!name.empty() && nodra_ && name[0] >= 'a' && name[0] <= 'z') {
          name[0] = static_cast<char>(name[0] - 'a' + 'A');
        }
      }
      if (name.empty()) name = m.name;
      if (!prefix.empty()) name = prefix + "." + name;
      if (zarq::base::Error err = Value(v, name, m.tags)) return err;
    }
    return nullptr;
  }

  zarq::base::Error List(ConstValue v, std::string prefix, const shape::Tags& tag) {
    const size_t n = shape::ListSize(v);
    if (n == 0) {
      form_.Set(prefix, "");
      return nullptr;
    }
    if (!nodra_ && !tag.IsSet(shape::tag::kFlattened)) {
      std::string_view list_name = tag.Get(shape::tag::kLocationNameList);
      prefix += list_name.empty() ? std::string(".member") : "." + std::string(list_name);
    }
    // The number comes from the index, not from what was written: {5, unset, 7} gives ".1" and
    // ".3".
    for (size_t i = 0; i < n; ++i) {
      std::string name =
          prefix.empty() ? std::to_string(i + 1) : prefix + "." + std::to_string(i + 1);
      // Elements get no tags, so a list inside a list is not flattened and a time falls back to
      // ISO 8601.
      if (zarq::base::Error err = Value(shape::ListElem(v, i), name, {})) return err;
    }
    return nullptr;
  }

  zarq::base::Error Map(ConstValue v, std::string prefix, const shape::Tags& tag) {
    if (v.type->map->size(v.slot) == 0) {
      form_.Set(prefix, "");
      return nullptr;
    }
    if (!nodra_ && !tag.IsSet(shape::tag::kFlattened)) prefix += ".entry";
    std::string_view kname = tag.Get(shape::tag::kLocationNameKey);
    std::string_view vname = tag.Get(shape::tag::kLocationNameValue);
    if (kname.empty()) kname = "key";
    if (vname.empty()) vname = "value";
    zarq::base::Error err;
    size_t i = 0;
    // Keys in byte order: the map keeps them so.
    shape::ForEachEntry(v, [&](const std::string& key, void* slot) {
      // The callback cannot stop the iteration, so after a failure the remaining entries are
      // passed over and the first error is kept.
      if (err) return;
      std::string entry = std::to_string(++i);
      if (!prefix.empty()) entry = prefix + "." + entry;
      form_.Set(entry + "." + std::string(kname), key);
      err = Value(ConstValue{slot, v.type->elem}, entry + "." + std::string(vname), {});
    });
    return err;
  }

  zarq::base::Error Scalar(ConstValue v, const std::string& name, const shape::Tags& tag) {
    std::string_view format = tag.Get(shape::tag::kTimestampFormat);
    std::optional<std::string> text =
        FormatScalar(v, format.empty() ? kISO8601TimeFormatName : format);
    // No text means that the kind has no scalar form; the error names the full dotted parameter.
    if (!text) {
      return zarq::base::Errorf("unsupported value for param %s: %v (%s)", name, ValueText(v),
                                TypeName(*v.type));
    }
    form_.Set(name, std::move(*text));
    return nullptr;
  }

 private:
  Form& form_;
  bool nodra_;
};

}  // namespace

zarq::base::Error Parse(Form& form, const shape::Record* params, bool nodra) {
  if (params == nullptr) return nullptr;
  return QueryParser(form, nodra).Struct(*params, "");
}

}  // namespace zarq::protocol::query::queryutil
