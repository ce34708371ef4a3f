// Reading JSON documents into records.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/document.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/private/protocol/json/jsonutil/names.h"
#include "zarqsdk/private/protocol/jsonvalue.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::json::jsonutil {
namespace {

using shape::Kind;

// The four characters are the whitespace JSON allows. An empty text has no other character either,
// so it counts as blank.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

using zarq::base::json::KeyEqualFold;

// A JSON number text as a 64-bit float, as a float reader reads it: values
// too large fail with "value out of range", values too small read as zero.
std::expected<double, zarq::base::Error> ParseNumber(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  // from_chars needs no terminating zero and ignores the locale, so it can work on a view into a
  // larger text. Comparing p with the end makes sure that the whole text was the number and not
  // just its beginning.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc() && p == end) return v;
  if (ec == std::errc::result_out_of_range && p == end) {
    // Tell overflow from underflow by the decimal magnitude of the text.
    const size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    int64_t exp = 0;
    if (e != std::string::npos) {
      std::string_view es = text.substr(e + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      std::from_chars(es.data(), es.data() + es.size(), exp);
    }
    // Offsets in the mantissa include a leading minus, but it is counted in both `at` and
    // `int_digits` and cancels out: "-25" gives 3 - 1 = 2 integer digits.
    const size_t first = mantissa.find_first_of("123456789");
    const size_t point = mantissa.find('.');
    const int64_t int_digits =
        static_cast<int64_t>(point == std::string_view::npos ? mantissa.size() : point);
    const int64_t at = static_cast<int64_t>(first);
    // Position of the first significant digit relative to the point.
    const int64_t magnitude = (at < int_digits ? int_digits - at : int_digits - at + 1) + exp;
    // 1e400 has the magnitude 1 + 400 = 401 and is too large; 1e-400 has 1 - 400 = -399 and reads
    // as zero. The test for npos comes first because a mantissa of zeros has no significant digit
    // and its magnitude means nothing.
    if (first == std::string_view::npos || magnitude <= 0) {
      // Keeps the sign, so a tiny negative number becomes negative zero.
      return text[0] == '-' ? -0.0 : 0.0;
    }
    return std::unexpected(zarq::base::Errorf("strconv.ParseFloat: parsing %s: value out of range",
                                              zarq::base::strfmt::Quote(text)));
  }
  return std::unexpected(zarq::base::Errorf("strconv.ParseFloat: parsing %s: invalid syntax",
                                            zarq::base::strfmt::Quote(text)));
}

// A JSON number text, read exactly as a decimal, as whole milliseconds
// (seconds times 1000, truncated toward zero); empty when it is no decimal
// number or the result does not fit.
std::optional<int64_t> DecimalMillis(std::string_view text) {
  bool neg = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  // The digits are collected without the point, and `point` records how many of them stood before
  // it. 1.2349 becomes "12349" with point 1; multiplying by 1000 is then only a shift of the
  // point, without the rounding a double would bring.
  std::string digits;
  int64_t point = -1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.' && point < 0) {
      point = static_cast<int64_t>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  // Without a point all digits are integer digits, so the point is taken to be behind the last
  // one.
  if (point < 0) point = static_cast<int64_t>(digits.size());
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    std::string_view es = text.substr(i);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    auto [p, ec] = std::from_chars(es.data(), es.data() + es.size(), exp);
    // An exponent that is missing, does not fit 64 bits or has other characters behind it makes
    // the text no usable number.
    if (ec != std::errc() || p != es.data() + es.size()) return std::nullopt;
    i = text.size();
  }
  if (i != text.size()) return std::nullopt;
  // The digits before the point of value * 1000.
  const size_t first = digits.find_first_not_of('0');
  // Zero is settled before the exponent is looked at, so 0e999 is 0 and not out of range.
  if (first == std::string::npos) return 0;
  if (exp > 100) return std::nullopt;  // far beyond any int64 of milliseconds
  if (exp < -100) return 0;
  // The number of digits in front of the point after the shift by three places. For 1.2349 it is 1
  // + 0 + 3 = 4, which keeps "1234" and drops the 9. For -1.5 it is also 4, so "15" is filled up
  // to "1500" and the sign is applied at the end.
  const int64_t int_len = point + exp + 3;
  // The first digit that is not zero lies behind the point, so the amount is less than a
  // millisecond: 0.0004 gives 0.
  if (int_len <= static_cast<int64_t>(first)) return 0;
  std::string whole =
      digits.substr(0, std::min<size_t>(digits.size(), static_cast<size_t>(int_len)));
  // The limits on the exponent keep this small: `point` is at most the number of digits, so no
  // more than 103 zeros are added.
  if (int_len > static_cast<int64_t>(digits.size())) whole.append(int_len - digits.size(), '0');
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) return 0;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), mag);
  if (ec != std::errc()) return std::nullopt;
  // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
  // accepted only with a minus sign.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (mag > limit) return std::nullopt;
  // The negation is done on the unsigned value, where it wraps around by definition. Negating 2^63
  // as a signed number would overflow.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

using Node = zarq::base::json::Document::Node;
using DocMember = zarq::base::json::Document::Member;

// Objects up to this many members are searched member by member; larger ones
// get an index of their keys for the walk over them.
constexpr size_t kIndexFrom = 16;

// The last member of each key of an object, in the order of the keys' first
// appearance (the members a Value tree of the text holds).
std::vector<std::pair<std::string_view, Node>> DistinctMembers(const Node& j) {
  // A repeated key overwrites the node in the slot its first appearance took, so the order stays
  // and the earlier value is never decoded.
  std::vector<std::pair<std::string_view, Node>> out;
  out.reserve(j.size());
  std::unordered_map<std::string_view, size_t> index;
  const bool indexed = j.size() > kIndexFrom;
  for (DocMember m = j.members(); m; m = m.next()) {
    const std::string_view key = m.key();
    if (indexed) {
      // The index holds positions in `out`. The size is taken before the new pair is appended and
      // is therefore the position that pair will get.
      auto [it, fresh] = index.emplace(key, out.size());
      if (!fresh) {
        out[it->second].second = m.value();
        continue;
      }
    } else if (auto it = std::find_if(out.begin(), out.end(),
                                      [&](const auto& e) { return e.first == key; });
               it != out.end()) {
      it->second = m.value();
      continue;
    }
    out.emplace_back(key, m.value());
  }
  return out;
}

// Both helpers copy the node into a Value tree, because the printers work on that type. They are
// called only while an error text is made, so a successful read does not pay for the copy.
std::string DetailedText(const Node& j) { return internal::DetailedText(j.ToValue()); }
std::string NaturalText(const Node& j) { return internal::NaturalText(j.ToValue()); }

// Walks the document and the record's descriptors together. Read picks the method for the kind of
// the target, and the methods for records, lists and maps call Read again for their parts. The
// first error is passed straight up and ends the walk. The object holds nothing but the setting
// for matching keys, so no state is carried from one value to the next.
class Decoder {
 public:
  explicit Decoder(bool case_insensitive) : fold_(case_insensitive) {}

  zarq::base::Error Read(const Node& j, shape::Value target, const shape::Tags& tags) {
    // This also covers members the document does not mention: the lookup then gives an empty node,
    // which Members passes on without a check of its own and which must count as null here.
    if (j.is_null()) return nullptr;
    switch (target.kind()) {
      case Kind::kRecord:
        return Structure(j, target);
      case Kind::kList:
        return List(j, target);
      case Kind::kMap:
        return Map(j, target);
      default:
        return Scalar(j, target, tags);
    }
  }

  // The entry for the outermost record, which already exists, whereas Structure first obtains the
  // record behind a slot. As the check for an object comes before the payload is considered, a
  // document for a payload member must be an object too.
  zarq::base::Error Top(const Node& j, shape::Record& record) {
    if (j.is_null()) return nullptr;
    if (!j.is_object()) {
      return zarq::base::Errorf("JSON value is not a structure (%s)", DetailedText(j));
    }
    return Members(j, record);
  }

 private:
  zarq::base::Error Structure(const Node& j, shape::Value target) {
    if (!j.is_object()) {
      return zarq::base::Errorf("JSON value is not a structure (%s)", DetailedText(j));
    }
    // Going through ensure gives Members a record to fill even if the slot was unset, so an empty
    // object {} still yields a record that is present.
    return Members(j, *target.type->ref->ensure(target.slot));
  }

  // The value of the key of member `m`: the last member of exactly that key,
  // else (case-insensitive) the last distinct key equal to it but for case.
  Node Entry(const Node& j, const shape::Member& m,
             const std::unordered_map<std::string_view, Node>* index) {
    Node entry;
    if (index) {
      if (auto it = index->find(m.wire_name); it != index->end()) entry = it->second;
    } else {
      entry = j.Find(m.wire_name);
    }
    // The search for other spellings runs only after the exact one has failed, so an exact key
    // wins wherever it stands in the object.
    if (!entry && fold_) entry = FindFold(j, m.wire_name);
    return entry;
  }

  zarq::base::Error Members(const Node& j, shape::Record& record) {
    const shape::RecordDesc& desc = record.Descriptor();
    // With a payload the whole node goes to that one member and no key is looked up in this
    // record. If the descriptor has no member of that name, the record is read by its keys like
    // any other.
    if (const std::string_view payload = desc.payload(); !payload.empty()) {
      if (const shape::Member* m = desc.Find(payload)) {
        return Read(j, shape::MemberValue(record, *m), m->tags);
      }
    }
    // A large object gets an index of its keys (the last member of each).
    std::unordered_map<std::string_view, Node> index;
    // Without an index each member of the record would search the whole object again. Assigning in
    // document order leaves the last value of a repeated key in place.
    if (j.size() > kIndexFrom) {
      index.reserve(j.size());
      for (DocMember e = j.members(); e; e = e.next()) index[e.key()] = e.value();
    }
    // The loop follows the descriptor and not the document. This decides which members are already
    // filled when one fails, and it is why unclaimed keys are never looked at.
    for (const shape::Member& m : desc.members) {
      if (!m.IsExported()) continue;
      // The index is filled only for large objects, so an empty one means that Entry has to search
      // the object itself.
      const Node entry = Entry(j, m, index.empty() ? nullptr : &index);
      if (zarq::base::Error err = Read(entry, shape::MemberValue(record, m), m.tags)) return err;
    }
    return nullptr;
  }

  static Node FindFold(const Node& j, std::string_view key) {
    Node found;
    // Among the distinct keys in the order of their first appearance, the
    // last that matches; only matching members are looked at twice.
    std::vector<std::pair<std::string_view, Node>> matches;
    // For {"title":1,"TITLE":2,"title":3} the matches are title with 3 and TITLE with 2. The
    // result is 2: the repeated title updates its slot but does not move behind TITLE.
    for (DocMember m = j.members(); m; m = m.next()) {
      if (!KeyEqualFold(m.key(), key)) continue;
      auto it = std::find_if(matches.begin(), matches.end(),
                             [&](const auto& e) { return e.first == m.key(); });
      if (it != matches.end()) {
        it->second = m.value();
      } else {
        matches.emplace_back(m.key(), m.value());
      }
    }
    if (!matches.empty()) found = matches.back().second;
    return found;
  }

  zarq::base::Error List(const Node& j, shape::Value target) {
    if (!j.is_array()) {
      return zarq::base::Errorf("JSON value is not a list (%s)", DetailedText(j));
    }
    const shape::ListOps& ops = *target.type->list;
    // A list that already has the right length is kept and its elements are read in place, so a
    // null item leaves such an element as it was.
    if (!ops.is_set(target.slot) || ops.size(target.slot) != j.size()) {
      ops.make(target.slot, j.size());
    }
    size_t i = 0;
    for (auto item = j.items(); item; item = item.next(), ++i) {
      // Elements are read with empty tags, so a time given as a string falls back to ISO 8601
      // whatever the list member's own tags say.
      if (zarq::base::Error err = Read(item.value(), shape::ListElem(target, i), {})) return err;
    }
    return nullptr;
  }

  zarq::base::Error Map(const Node& j, shape::Value target) {
    if (!j.is_object()) {
      return zarq::base::Errorf("JSON value is not a map (%s)", DetailedText(j));
    }
    const shape::MapOps& ops = *target.type->map;
    // An existing map is added to and not cleared, so entries whose keys the document does not
    // name stay in it.
    if (!ops.is_set(target.slot)) ops.make(target.slot);
    std::string key;
    for (const auto& [k, value] : DistinctMembers(j)) {
      key.assign(k);
      const shape::Value slot{ops.insert(target.slot, key), target.type->elem};
      slot.Reset();  // a fresh value; null stores it unset
      if (zarq::base::Error err = Read(value, slot, {})) return err;
    }
    return nullptr;
  }

  zarq::base::Error Scalar(const Node& j, shape::Value target, const shape::Tags& tags) {
    const Kind k = target.kind();
    // Composites are refused before the kinds are compared, because the error for them prints the
    // JSON value, while the one at the end of this method prints the target.
    if (j.is_array() || j.is_object()) {
      return zarq::base::Errorf("unsupported JSON value (%s)", NaturalText(j));
    }
    if (j.is_string()) {
      switch (k) {
        case Kind::kString: {
          auto& s = shape::AsString(target);
          // A text that is already there is overwritten in place, which can reuse its memory.
          if (s) {
            s->assign(j.text());
          } else {
            s.emplace(j.text());
          }
          return nullptr;
        }
        case Kind::kBytes: {
          auto raw = zarq::base::encoding::Base64Decode(j.text());
          // The decoder's own error is replaced by this fixed text, so callers see the same
          // message for any malformed input.
          if (!raw) return zarq::base::NewError("illegal base64 data");
          shape::AsBytes(target).emplace(raw->begin(), raw->end());
          return nullptr;
        }
        case Kind::kTime: {
          // The tag is consulted for strings only; a time given as a number takes the branch
          // further down and ignores it.
          std::string_view format = tags.Get(shape::tag::kTimestampFormat);
          if (format.empty()) format = kISO8601TimeFormatName;
          auto t = ParseTime(format, j.text());
          if (!t) return t.error();
          shape::AsTime(target) = *t;
          return nullptr;
        }
        case Kind::kJSONValue: {
          auto doc = DecodeJSONValue(j.text(), EscapeMode::kEscapeNone);
          if (!doc) return doc.error();
          // The string itself may contain the JSON text null. This unsets the member, unlike a
          // plain null in the document, which leaves it unchanged.
          if (doc->is_null()) {
            shape::AsJSONValue(target).reset();
            return nullptr;
          }
          // Only objects can be stored here. For the string "[1]" the error names the kind that
          // was found, an array.
          if (!doc->is_object()) {
            return zarq::base::Errorf(
                "json: cannot unmarshal %s into Go value of type zarq.JSONValue",
                std::string(doc->KindName()));
          }
          shape::AsJSONValue(target) = std::make_shared<zarq::base::json::Value>(std::move(*doc));
          return nullptr;
        }
        case Kind::kFloat64: {
          const std::string_view s = j.text();
          // Case is ignored, so "nan" and "-INFINITY" are accepted. Ordinary numbers in quotes
          // such as "1.5" are refused and not converted.
          if (KeyEqualFold(s, "NaN")) {
            shape::AsFloat64(target) = std::numeric_limits<double>::quiet_NaN();
          } else if (KeyEqualFold(s, "Infinity")) {
            shape::AsFloat64(target) = std::numeric_limits<double>::infinity();
          } else if (KeyEqualFold(s, "-Infinity")) {
            shape::AsFloat64(target) = -std::numeric_limits<double>::infinity();
          } else {
            return zarq::base::Errorf("unknown JSON number value: %s", s);
          }
          return nullptr;
        }
        // The remaining kinds, integers and booleans among them, do not read from a string and end
        // in the common error below the branches.
        default:
          break;
      }
    } else if (j.is_number()) {
      switch (k) {
        case Kind::kInt64: {
          // An integer text is read exactly; anything else through a float.
          const std::string_view t = j.text();
          int64_t exact = 0;
          // The end check sends 3.9 and 1e3 on to the float path, since from_chars would otherwise
          // stop at the point or the e and report success with a part of the number.
          if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), exact);
              ec == std::errc() && p == t.data() + t.size()) {
            shape::AsInt64(target) = exact;
            return nullptr;
          }
          // 1e3 becomes 1000 and -3.9 becomes -3. The range must be checked before the cast,
          // because converting a double that does not fit an int64_t is undefined behaviour; 1e19
          // is above 2^63 and is refused.
          auto f = ParseNumber(t);
          if (!f) return f.error();
          // Truncated toward zero; beyond the 64-bit range there is no
          // sensible integer.
          if (!(std::fabs(*f) < 9223372036854775808.0)) {
            return zarq::base::Errorf("json: number %s overflows a 64-bit integer", t);
          }
          shape::AsInt64(target) = static_cast<int64_t>(*f);
          return nullptr;
        }
        case Kind::kFloat64: {
          auto f = ParseNumber(j.text());
          if (!f) return f.error();
          shape::AsFloat64(target) = *f;
          return nullptr;
        }
        case Kind::kTime: {
          // Taken from the decimal text and not through a double, so the cut to milliseconds
          // cannot be off because of binary rounding.
          const auto ms = DecimalMillis(j.text());
          if (!ms) return zarq::base::Errorf("unsupported float time representation: %v", j.text());
          shape::AsTime(target) = shape::Time::UnixMilli(*ms);
          return nullptr;
        }
        default:
          break;
      }
    } else if (j.is_bool() && k == Kind::kBool) {
      shape::AsBool(target) = j.bool_value();
      return nullptr;
    }
    // Reached by every scalar whose JSON kind does not suit the target. The value in the message
    // is the current content of the target, not the one from the document.
    return zarq::base::Errorf("unsupported value: %v (%s)", ValueText(target),
                              TypeName(*target.type));
  }

  // Set if a key that is missing in its exact spelling may be found in another letter case;
  // applies at every depth of the walk.
  bool fold_;
};

zarq::base::Error Unmarshal(shape::Record& target, zarq::Reader& body, bool fold) {
  // The body is read to its end before anything is decoded, so a failed read returns its error
  // with the record still unchanged.
  auto [text, err] = ReadAll(body);
  if (err) return err;
  return UnmarshalJSONText(target, text, fold);
}

}  // namespace

zarq::base::Error UnmarshalJSONText(shape::Record& target, std::string_view text,
                                    bool case_insensitive) {
  // Blank text has to be caught here, because the parser expects a value and the record should
  // simply stay as it is.
  if (IsBlank(text)) return nullptr;
  // Parsing is finished before the first member is written, so a syntax error leaves the record
  // unchanged; errors found later, during the walk, can leave it partly filled.
  auto doc = zarq::base::json::Document::ReadFirst(text);
  if (!doc) return doc.error();
  return Decoder(case_insensitive).Top(doc->root(), target);
}

zarq::base::Error UnmarshalJSON(shape::Record& target, zarq::Reader& body) {
  return Unmarshal(target, body, false);
}

zarq::base::Error UnmarshalJSONCaseInsensitive(shape::Record& target, zarq::Reader& body) {
  return Unmarshal(target, body, true);
}

namespace internal {

zarq::base::Error NewUnmarshalError(zarq::base::Error cause, std::string_view message,
                                    std::string bytes) {
  return zarqerr::NewUnmarshalError(std::move(cause), std::string(message), std::move(bytes));
}

std::expected<ErrorDocument, zarq::base::Error> ReadErrorDocument(
    zarq::Reader& body, std::string_view failure_message) {
  auto [bytes, err] = ReadAll(body);
  // The bytes that arrived before the failure go into the error, so the part of the body that was
  // received is not lost.
  if (err) return std::unexpected(NewUnmarshalError(err, failure_message, std::move(bytes)));
  return ParseErrorDocument(std::move(bytes), failure_message);
}

std::expected<ErrorDocument, zarq::base::Error> ParseErrorDocument(
    std::string bytes, std::string_view failure_message) {
  ErrorDocument doc;
  doc.bytes = std::move(bytes);
  // Not an error at this level: the caller sees `empty` and chooses its own message.
  if (IsBlank(doc.bytes)) {
    doc.empty = true;
    return doc;
  }
  // Builds a Value tree that can be returned with the bytes and decoded by the caller, instead of
  // the Document used for records.
  auto parsed = zarq::base::json::ParseFirst(doc.bytes);
  if (!parsed) {
    // The bytes can be given away only now that the parser has finished with them, and `doc` is
    // not used again on this path.
    return std::unexpected(
        NewUnmarshalError(parsed.error(), failure_message, std::move(doc.bytes)));
  }
  doc.value = std::move(*parsed);
  return doc;
}

}  // namespace internal
}  // namespace zarq::protocol::json::jsonutil
