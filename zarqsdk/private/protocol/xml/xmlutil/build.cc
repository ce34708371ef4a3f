// The tree of an input record (the writer's first half).
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/idempotency.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/private/protocol/xml/xmlutil/tags.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

using shape::ConstValue;
using shape::Kind;

// Declared ahead because the builders for records, lists and maps call it for what they hold, and
// it calls them.
zarq::base::Error BuildValue(XMLDocument& doc, ConstValue v, XMLNode& current, TagChain tag);

// Adds one element for the record below `current` and fills it from the members that belong in the
// body. An error ends the work at once and leaves the tree partly built.
zarq::base::Error BuildStruct(XMLDocument& doc, const shape::Record* rec, XMLNode& current,
                              TagChain tag) {
  if (std::string_view payload = tag.Get(shape::tag::kPayload); !payload.empty()) {
    // The payload member is the body; its own tags replace the record's.
    const shape::Member* m = rec->Descriptor().Find(payload);
    // A payload name without a member, or a payload that is unset or not a record, gives no XML
    // and no error.
    if (m == nullptr) return nullptr;
    ConstValue pv = shape::MemberValue(*rec, *m);
    if (!pv.IsSet() || pv.kind() != Kind::kRecord) return nullptr;
    rec = shape::AsRecord(pv);
    tag = TagChain{m->tags, {}, {}};
  }
  // A record of header, path and query members alone has no element; an
  // empty record, or one whose body members are all absent, an empty one.
  int body_members = 0, other_members = 0;
  // Counts declared members, not set ones, so the choice depends on the record's type alone.
  for (const shape::Member& m : rec->Descriptor().members) {
    if (!m.IsExported() || m.Has(shape::kIgnore)) continue;
    ++(m.tags.IsSet(shape::tag::kLocation) ? other_members : body_members);
  }
  if (body_members == 0 && other_members > 0) return nullptr;
  XMLNode& node = doc.AddChild(current, tag.Get(shape::tag::kLocationName));
  if (std::string_view uri = tag.Get(shape::tag::kXmlURI); !uri.empty()) {
    std::string_view prefix = tag.Get(shape::tag::kXmlPrefix);
    // With prefix "p" the attribute is named "xmlns:p"; without one it is "xmlns", which declares
    // the default namespace.
    const std::string name = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    doc.AddAttr(node, {{"", name}, uri});
  }
  for (const shape::Member& m : rec->Descriptor().members) {
    if (!m.IsExported() || m.Has(shape::kIgnore) || m.tags.IsSet(shape::tag::kLocation)) continue;
    ConstValue v = shape::MemberValue(*rec, m);
    // The member's own name stands in the last place as the element name when the tags give none.
    TagChain member_tag{m.tags, {}, m.tags.IsSet(shape::tag::kLocationName) ? "" : m.name};
    // Declared outside the condition because `v` may point at it until BuildValue has returned.
    std::optional<std::string> token;
    if (CanSetIdempotencyToken(v, m.tags)) {
      auto fresh = GetIdempotencyToken();
      if (!fresh) return fresh.error();
      token = std::move(*fresh);
      // The generated token takes the place of the member's value in the output; the caller's
      // record stays unchanged.
      v = ConstValue{&token, v.type};
    }
    if (zarq::base::Error err = BuildValue(doc, v, node, member_tag)) return err;
  }
  return nullptr;
}

// A flattened list repeats the list's name for each element directly below `current`; otherwise
// one element of that name wraps the items. An empty list therefore writes nothing when flattened
// and an empty wrapper when not.
zarq::base::Error BuildList(XMLDocument& doc, ConstValue v, XMLNode& current, const TagChain& tag) {
  const size_t n = shape::ListSize(v);
  const std::string name(tag.Get(shape::tag::kLocationName));
  if (tag.IsSet(shape::tag::kFlattened)) {
    for (size_t i = 0; i < n; ++i) {
      XMLNode& item = doc.AddChild(current, name);
      // The empty tags carry no name, so a scalar's text goes into the item itself and not into a
      // further child.
      if (zarq::base::Error err = BuildValue(doc, shape::ListElem(v, i), item, {})) return err;
    }
    return nullptr;
  }
  XMLNode& list = doc.AddChild(current, name);
  std::string_view item_name = tag.Get(shape::tag::kLocationNameList);
  const std::string item(item_name.empty() ? "member" : item_name);
  for (size_t i = 0; i < n; ++i) {
    // Added before the value is looked at, so an unset element still leaves an empty item and
    // keeps its place.
    XMLNode& child = doc.AddChild(list, item);
    if (zarq::base::Error err = BuildValue(doc, shape::ListElem(v, i), child, {})) return err;
  }
  return nullptr;
}

// The map's own element is made in both forms; flattening leaves out just the "entry" level, so
// two entries give key, value, key, value side by side.
zarq::base::Error BuildMap(XMLDocument& doc, ConstValue v, XMLNode& current, const TagChain& tag) {
  XMLNode& map = doc.AddChild(current, tag.Get(shape::tag::kLocationName));
  std::string_view key_name = tag.Get(shape::tag::kLocationNameKey);
  std::string_view value_name = tag.Get(shape::tag::kLocationNameValue);
  const std::string kname(key_name.empty() ? "key" : key_name);
  const std::string vname(value_name.empty() ? "value" : value_name);
  const bool flattened = tag.IsSet(shape::tag::kFlattened);
  zarq::base::Error err;
  // Entries come in key order (byte order of the keys).
  shape::ForEachEntry(v, [&](const std::string& key, void* slot) {
    // The visit can't be broken off from here, so after a failure the remaining entries are passed
    // over and the first error is kept.
    if (err) return;
    XMLNode& entry = flattened ? map : doc.AddChild(map, "entry");
    doc.SetText(doc.AddChild(entry, kname), key);
    XMLNode& value = doc.AddChild(entry, vname);
    err = BuildValue(doc, ConstValue{slot, v.type->elem}, value, {});
  });
  return err;
}

// Writes the value in one of three places: an attribute of `current`, the text of `current` when
// there is no name, or a new child with that name.
zarq::base::Error BuildScalar(XMLDocument& doc, ConstValue v, XMLNode& current,
                              const TagChain& tag) {
  std::string_view format = tag.Get(shape::tag::kTimestampFormat);
  std::optional<std::string> text =
      FormatScalar(v, format.empty() ? kISO8601TimeFormatName : format);
  const std::string_view name = tag.Get(shape::tag::kLocationName);
  // No text means the kind has no scalar form, which is reported with the parameter's name, value
  // and type.
  if (!text) {
    return zarq::base::Errorf("unsupported value for param %s: %v (%s)", std::string(name),
                              ValueText(v), TypeName(*v.type));
  }
  if (tag.IsSet(shape::tag::kXmlAttribute)) {
    doc.AddAttr(current, {{"", name}, *text});
  } else if (name.empty()) {
    doc.SetText(current, *text);
  } else {
    doc.SetText(doc.AddChild(current, name), *text);
  }
  return nullptr;
}

// Sends a value to the builder for its kind. Unset values, members sent outside the body and those
// tagged "-" succeed without adding anything.
zarq::base::Error BuildValue(XMLDocument& doc, ConstValue v, XMLNode& current, TagChain tag) {
  if (!v.IsValid() || !v.IsSet()) return nullptr;
  if (tag.IsSet(shape::tag::kLocation)) return nullptr;
  if (tag.Get("xml") == "-") return nullptr;
  switch (v.kind()) {
    case Kind::kRecord: {
      const shape::Record* rec = shape::AsRecord(v);
      // Adds the tags of the record's type beside those of the member. The chain was passed by
      // value, so the caller's copy doesn't change.
      tag.second = rec->Descriptor().tags;
      return BuildStruct(doc, rec, current, tag);
    }
    case Kind::kList:
      return BuildList(doc, v, current, tag);
    case Kind::kMap:
      return BuildMap(doc, v, current, tag);
    default:
      return BuildScalar(doc, v, current, tag);
  }
}

}  // namespace

// Starts at BuildStruct, not BuildValue, so the top record goes in without the checks for set
// values and location. On an error the partial document is destroyed with `doc`.
std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> BuildTree(
    const shape::Record& params) {
  auto doc = std::make_unique<XMLDocument>();
  if (zarq::base::Error err =
          BuildStruct(*doc, &params, doc->top(), TagChain{{}, params.Descriptor().tags, {}})) {
    return std::unexpected(err);
  }
  return doc;
}

zarq::base::Error BuildXML(const shape::Record& params, Encoder& encoder, bool sorted) {
  auto doc = BuildTree(params);
  if (!doc) return doc.error();
  const XMLNode& top = (*doc)->top();
  // No element was made, as for a record with header members alone or an unset payload; the
  // encoder is left untouched and the call succeeds.
  if (top.Children().empty()) return nullptr;
  // BuildStruct adds at most one child to the top node, so the first child is the whole document.
  return StructToXML(encoder, *top.Children().front(), sorted);
}

}  // namespace zarq::protocol::xml::xmlutil
