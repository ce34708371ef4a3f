/*
 * Turns a record or a single value into indented text by walking its type descriptors. PrintRecord
 * goes through the members and hands each value to PrintValue, which picks a form by kind and
 * calls back into PrintRecord, PrintList or PrintJSON for nested data. The functions append to one
 * shared string and receive the indentation of the line they start on, so the caller writes the
 * leading blanks and the callee indents just its inner lines and its closing bracket.
 */
#include "zarqsdk/zarq/zarqutil/prettify.h"

#include <cstdio>

#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::zarqutil {
namespace {

using shape::ConstValue;
using shape::Kind;

void Indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// Declared ahead because records and values print each other recursively.
void PrintValue(ConstValue v, int indent, std::string& out);

void PrintRecord(const shape::Record& r, int indent, std::string& out) {
  out += "{\n";
  bool first = true;
  for (const shape::Member& m : r.Descriptor().members) {
    if (!m.IsExported()) continue;
    const ConstValue v = shape::MemberValue(r, m);
    if (!v.IsSet() && m.kind() != Kind::kStream) continue;
    if (!first) out += ",\n";
    // Cleared only after the skip tests above, so a member that is left out causes no stray comma.
    first = false;
    Indent(out, indent + 2);
    out += m.name;
    out += ": ";
    // Tested before the value is printed, so the content of a sensitive member never reaches the
    // output, whatever its kind.
    if (m.Has(shape::kSensitive) && v.IsSet()) {
      out += "<sensitive>";
    } else if (m.kind() == Kind::kStream && !v.IsSet()) {
      out += "<nil>";
    } else {
      PrintValue(v, indent + 2, out);
    }
  }
  // Written even when no member was printed, so an empty record comes out as the two braces with a
  // blank line between them.
  out += "\n";
  Indent(out, indent);
  out += "}";
}

// The callback gets indent + 2 in the one-line form too. A record inside a short list at
// indentation 2 therefore puts its members at 6 and its closing brace at 4.
template <class Items>
void PrintList(size_t n, int indent, std::string& out, const Items& print_item) {
  if (n > 3) {
    out += "[\n";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",\n";
      Indent(out, indent + 2);
      print_item(i, indent + 2);
    }
    out += "\n";
    Indent(out, indent);
    out += "]";
  } else {
    out += "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      print_item(i, indent + 2);
    }
    out += "]";
  }
}

void PrintJSON(const zarq::base::json::Value& j, int indent, std::string& out) {
  using T = zarq::base::json::Value::Type;
  switch (j.type()) {
    case T::kNull:
      out += "<nil>";
      break;
    case T::kBool:
      out += j.bool_value() ? "true" : "false";
      break;
    case T::kNumber:
      // The number's own text is used without a conversion to double, so no digits are lost here.
      out += j.text();
      break;
    case T::kString:
      out += zarq::base::strfmt::Quote(j.text());
      break;
    case T::kArray:
      PrintList(j.items().size(), indent, out,
                [&](size_t i, int in) { PrintJSON(j.items()[i], in, out); });
      break;
    case T::kObject: {
      out += "{\n";
      for (size_t i = 0; i < j.members().size(); ++i) {
        if (i > 0) out += ",\n";
        Indent(out, indent + 2);
        out += j.members()[i].key;
        out += ": ";
        PrintJSON(j.members()[i].value, indent + 2, out);
      }
      out += "\n";
      Indent(out, indent);
      out += "}";
      break;
    }
  }
}

void PrintValue(ConstValue v, int indent, std::string& out) {
  if (!v.IsValid()) {
    out += "<invalid value>";
    return;
  }
  // Lists, maps and streams are handled before the check for unset values, because they have a
  // printed form of their own when null. The kinds in the second switch are dereferenced and must
  // be set.
  switch (v.kind()) {
    case Kind::kList:
      // A null list prints like an empty one; only records leave it out.
      PrintList(shape::ListSize(v), indent, out,
                [&](size_t i, int in) { PrintValue(shape::ListElem(v, i), in, out); });
      return;
    case Kind::kMap: {
      out += "{\n";
      bool first = true;
      shape::ForEachEntry(v, [&](const std::string& key, const void* value) {
        if (!first) out += ",\n";
        first = false;
        Indent(out, indent + 2);
        out += key;
        out += ": ";
        // The entry's slot is paired with the map's element type, so an unset entry still prints
        // its key, followed by the text for an invalid value.
        PrintValue(ConstValue{value, v.type->elem}, indent + 2, out);
      });
      out += "\n";
      Indent(out, indent);
      out += "}";
      return;
    }
    case Kind::kStream: {
      const auto s = shape::AsStream(v);
      if (!s) {
        out += "<nil>";
      } else {
        // The fixed text and the terminator take 9 of the 32 bytes, which leaves 23 for the
        // pointer. snprintf would cut a longer one instead of writing past the end.
        char buf[32];
        std::snprintf(buf, sizeof buf, "buffer(%p)", static_cast<const void*>(s.get()));
        out += buf;
      }
      return;
    }
    default:
      break;
  }
  if (!v.IsSet()) {
    out += "<invalid value>";
    return;
  }
  switch (v.kind()) {
    case Kind::kString:
      out += zarq::base::strfmt::Quote(*shape::AsString(v));
      break;
    case Kind::kInt64:
      out += std::to_string(*shape::AsInt64(v));
      break;
    case Kind::kFloat64:
      out += zarq::base::strfmt::FormatFloatShortest(*shape::AsFloat64(v));
      break;
    case Kind::kBool:
      out += *shape::AsBool(v) ? "true" : "false";
      break;
    case Kind::kTime:
      out += shape::TimeText(*shape::AsTime(v));
      break;
    case Kind::kBytes:
      // Just the length is shown; the bytes themselves are not printed.
      out += "<binary> len " + std::to_string(shape::AsBytes(v)->size());
      break;
    case Kind::kJSONValue:
      PrintJSON(*shape::AsJSONValue(v), indent, out);
      break;
    case Kind::kRecord:
      PrintRecord(*shape::AsRecord(v), indent, out);
      break;
    default:
      break;
  }
}

}  // namespace

std::string Prettify(const shape::Record& record) {
  std::string out;
  PrintRecord(record, 0, out);
  return out;
}

std::string Prettify(const shape::ConstValue& value) {
  std::string out;
  PrintValue(value, 0, out);
  return out;
}

}  // namespace zarq::zarqutil
