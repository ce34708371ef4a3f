/*
 * Moves data between records and HTTP messages according to the location of the record's members.
 * Build turns set members into headers, query values and path labels, expands the labels in the
 * decoded and the raw path, and writes the payload member as the body. For a response,
 * UnmarshalMeta fills the request ID and the status and header members, while Unmarshal fills the
 * payload member from the body. Conversion works through ConvertValue one way and UnmarshalHeader
 * the other, so their encodings must stay in step. Failures end up in r.Error under the
 * SerializationError code.
 */
#include "zarqsdk/private/protocol/rest/rest.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "zarqsdk/base/encoding/base64.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/internal/sdkuri/path.h"
#include "zarqsdk/private/protocol/escape/escape.h"
#include "zarqsdk/private/protocol/jsonvalue.h"
#include "zarqsdk/private/protocol/quote.h"
#include "zarqsdk/private/protocol/scalar.h"
#include "zarqsdk/private/protocol/timestamp.h"
#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::protocol::rest {
namespace {

using shape::ConstValue;
using shape::Kind;
using shape::Location;
using shape::Member;

constexpr char kSerialization[] = "SerializationError";
constexpr char kEncodeFailed[] = "failed to encode REST request";
constexpr char kDecodeFailed[] = "failed to decode REST response";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool HasLineBreakOrNul(std::string_view s) {
  // The length is given because the literal holds a NUL, at which a plain C string would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The text of one value, or nullopt when nothing is to be written for it.
using Converted = std::expected<std::optional<std::string>, zarq::base::Error>;

// Joins an enum list into one comma-separated header value: {"a", unset, "b,c"} gives a,"b,c". An
// empty list writes no header, but a list whose items are all unset or empty gives an empty text,
// and so a header with an empty value.
Converted ConvertStringList(ConstValue v, const Member& m, Location loc) {
  if (loc != Location::kHeader || !m.tags.IsSet(shape::tag::kEnum)) {
    return std::unexpected(zarq::base::Errorf(
        "%s is only supported with location header and enum shapes", TypeName(*v.type)));
  }
  const size_t n = shape::ListSize(v);
  if (n == 0) return std::nullopt;
  std::string out;
  bool written = false;
  for (size_t i = 0; i < n; ++i) {
    const auto& item = shape::AsString(shape::ListElem(v, i));
    if (!item || item->empty()) continue;
    // The comma depends on what was written, not on the index, so skipped items leave no stray
    // commas.
    if (written) out += ',';
    written = true;
    // A comma or quote inside an item would otherwise read as a separator or as the start of a
    // quoted item.
    if (item->find_first_of(",\"") != std::string::npos) {
      out += Quote(*item);
    } else {
      out += *item;
    }
  }
  return out;
}

// Has three outcomes: a text, nullopt when the member is to be left out, or an error when the kind
// has no text at this location. Callers must test for the error first and for nullopt second.
Converted ConvertValue(ConstValue v, const Member& m, Location loc) {
  if (!v.IsSet()) return std::nullopt;
  switch (v.kind()) {
    case Kind::kString: {
      const std::string& s = *shape::AsString(v);
      if (m.tags.Get(shape::tag::kMarshalAs) == "blob")
        return zarq::base::encoding::Base64Encode(s);
      // UnmarshalHeader reverses this step for the same tag, so the two conditions belong
      // together.
      if (loc == Location::kHeader && m.tags.Get(shape::tag::kSuppressedJSONValue) == "true") {
        return zarq::base::encoding::Base64Encode(s);
      }
      return s;
    }
    case Kind::kList:
      if (v.type->elem->kind == Kind::kString) return ConvertStringList(v, m, loc);
      break;
    case Kind::kTime: {
      std::string_view format = m.tags.Get(shape::tag::kTimestampFormat);
      // Without a format tag the location decides: ISO 8601 in the query string, the RFC 822 form
      // in headers and path labels.
      if (format.empty()) {
        format = loc == Location::kQueryString ? kISO8601TimeFormatName : kRFC822TimeFormatName;
      }
      return FormatScalar(v, format);
    }
    case Kind::kBytes:
    case Kind::kBool:
    case Kind::kInt64:
    case Kind::kFloat64:
      return FormatScalar(v, {});
    case Kind::kJSONValue: {
      const auto& doc = shape::AsJSONValue(v);
      // A null document and an object without members count as absent; an empty array is still
      // written.
      if (!doc || doc->is_null() || (doc->is_object() && doc->members().empty())) {
        return std::nullopt;
      }
      // Headers carry the document in Base64, the mode in which UnmarshalHeader decodes it.
      auto text = EncodeJSONValue(
          *doc, loc == Location::kHeader ? EscapeMode::kEscapeBase64 : EscapeMode::kEscapeNone);
      if (!text)
        return std::unexpected(zarq::base::Errorf("unable to encode JSONValue, %v", text.error()));
      return *text;
    }
    default:
      break;
  }
  return std::unexpected(
      zarq::base::Errorf("unsupported value for param %v (%s)", ValueText(v), TypeName(*v.type)));
}

// Trimming comes before the checks, so a value "v\n" is sent as "v", while "a\nb" is refused. NUL
// is not among the trimmed characters and is refused at either end too.
zarq::base::Error AddHeader(http::Header& h, std::string_view name, std::string_view value) {
  name = Trim(name);
  value = Trim(value);
  if (HasLineBreakOrNul(name)) {
    return zarq::base::Errorf("header name %s holds CR, LF or NUL",
                              zarq::base::strfmt::Quote(name));
  }
  // Nor could a name that is no HTTP token be sent, or its signature verify.
  if (!http::ValidHeaderFieldName(name)) {
    return zarq::base::Errorf("header name %s is not an HTTP token",
                              zarq::base::strfmt::Quote(name));
  }
  // The value may be a secret: it is never put into the error.
  if (HasLineBreakOrNul(value)) {
    return zarq::base::Errorf("value of header %s holds CR, LF or NUL", std::string(name));
  }
  // Add rather than Set: values already present under this name are kept.
  h.Add(http::CanonicalHeaderKey(name), std::string(value));
  return nullptr;
}

zarq::base::Error BuildHeader(http::Header& h, ConstValue v, const Member& m) {
  auto text = ConvertValue(v, m, Location::kHeader);
  if (!text) return text.error();
  if (!*text) return nullptr;
  return AddHeader(h, m.wire_name, **text);
}

// Writes one header per map entry, named by the member's prefix and the trimmed key. The tags of
// the map member, such as a timestamp format, apply to its values, as these have none of their
// own.
zarq::base::Error BuildHeaderMap(http::Header& h, ConstValue v, const Member& m) {
  if (v.kind() != Kind::kMap) return nullptr;
  const std::string_view prefix = m.tags.Get(shape::tag::kLocationName);
  zarq::base::Error err;
  shape::ForEachEntry(v, [&](const std::string& key, void* slot) {
    // The iteration cannot be broken off, so the entries after a failure are skipped here.
    if (err) return;
    auto text = ConvertValue({slot, v.type->elem}, m, Location::kHeader);
    if (!text) {
      err = text.error();
      return;
    }
    if (!*text) return;
    err = AddHeader(h, std::string(prefix) + std::string(Trim(key)), **text);
  });
  return err;
}

// Lists add one pair per set element under the member's name, so {"a", "b"} gives name=a&name=b.
// In the two map forms the map's keys are the parameter names and the member's own name is not
// used. Other kinds go through ConvertValue.
zarq::base::Error BuildQuery(http::Values& q, ConstValue v, const Member& m) {
  const std::string name(m.wire_name);
  const shape::TypeDesc* elem = v.type->elem;
  // elem is looked into only after the kind is known to be a list or map, which is why the order
  // of these tests matters.
  if (v.kind() == Kind::kList && elem->kind == Kind::kString) {
    for (size_t i = 0, n = shape::ListSize(v); i < n; ++i) {
      // An unset element is skipped, but an empty text is sent as a name with an empty value.
      if (const auto& s = shape::AsString(shape::ListElem(v, i))) q.Add(name, *s);
    }
    return nullptr;
  }
  if (v.kind() == Kind::kMap && elem->kind == Kind::kString) {
    shape::ForEachEntry(v, [&](const std::string& key, void* slot) {
      if (const auto& s = shape::AsString(ConstValue{slot, elem})) q.Add(key, *s);
    });
    return nullptr;
  }
  // For a map of lists the key is repeated: {"k": {"a", "b"}} gives k=a&k=b.
  if (v.kind() == Kind::kMap && elem->kind == Kind::kList && elem->elem->kind == Kind::kString) {
    shape::ForEachEntry(v, [&](const std::string& key, void* slot) {
      ConstValue list{slot, elem};
      for (size_t i = 0, n = shape::ListSize(list); i < n; ++i) {
        if (const auto& s = shape::AsString(shape::ListElem(list, i))) q.Add(key, *s);
      }
    });
    return nullptr;
  }
  auto text = ConvertValue(v, m, Location::kQueryString);
  if (!text) return text.error();
  // Set replaces a value of the same name, including one that the URL already had in its query.
  if (*text) q.Set(name, std::move(**text));
  return nullptr;
}

// The path with its labels filled in one pass: "{N}" gets the value of N,
// "{N+}" that of N keeping its "/". With `escape` the values are escaped
// (the raw path), otherwise put as they are (the decoded path). Labels
// without a value stay as they are.
// The values of a request's path labels, by name (a handful at most).
using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Inserted values are not scanned again, so a value that itself holds "{Key}" stays literal. With
// escaping, the value "x/y" becomes "x%2Fy" for "{Key}" and stays "x/y" for "{Key+}".
std::string ExpandLabels(std::string_view tmpl, const Labels& labels, bool escape) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    size_t close = open == std::string_view::npos ? open : tmpl.find('}', open + 1);
    // With no further complete label, the rest is copied as it is, an unclosed "{" included.
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    std::string_view name = tmpl.substr(open + 1, close - open - 1);
    const bool greedy = !name.empty() && name.back() == '+';
    if (greedy) name.remove_suffix(1);
    auto it = std::find_if(labels.begin(), labels.end(),
                           [&](const auto& label) { return label.first == name; });
    // An unknown label is copied back with its braces and its "+".
    if (it == labels.end()) {
      out.append(tmpl.substr(open, close - open + 1));
    } else if (escape) {
      escape::AppendEscapedPath(out, it->second, !greedy);
    } else {
      out += it->second;
    }
    i = close + 1;
  }
  return out;
}

// Whether the lexical clean of `path`, keeping a final "/", is the path
// itself: no empty element but a leading and a final one, no "." or "..".
bool CleanAlready(std::string_view path) {
  // The bound is <= so that the empty element after a final "/" is visited as well. "/a/" splits
  // into "", "a" and "", whose empty ones are edges, and passes; "/a//b" has an empty element in
  // the middle and fails.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    const bool edge = start == 0 || end == path.size();
    if ((elem.empty() && !edge) || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

// The lexical clean of the template path, keeping a final "/".
void CleanTemplate(std::string& path, std::string& raw) {
  if (path.empty()) return;
  // Both clean, and ending alike (the final "/" kept is the path's).
  if (CleanAlready(path) && CleanAlready(raw) && !raw.empty() &&
      (raw.back() == '/') == (path.back() == '/')) {
    return;
  }
  // Noted before path is overwritten. The decoded path decides for both, so raw gets its final "/"
  // back together with path.
  const bool trailing = path.back() == '/';
  path = internal::sdkuri::CleanPath(path);
  raw = internal::sdkuri::CleanPath(raw);
  // A cleaned path that still ends in "/", such as the root, must not get a second one.
  if (trailing && path.back() != '/') {
    path += '/';
    raw += '/';
  }
}

// Writes the payload member as the request body. Without a payload member, or when its type tag is
// empty or "structure", the body is left untouched and no error is given; the same holds for an
// unset member.
zarq::base::Error BuildBody(request::Request& r, const shape::Record& rec) {
  const shape::RecordDesc& desc = rec.Descriptor();
  const shape::Member* m = desc.payload().empty() ? nullptr : desc.Find(desc.payload());
  if (m == nullptr) return nullptr;
  const std::string_view type = m->tags.Get(shape::tag::kType);
  if (type.empty() || type == "structure") return nullptr;
  ConstValue v = shape::MemberValue(rec, *m);
  if (!v.IsSet()) return nullptr;
  switch (v.kind()) {
    case Kind::kStream:
      // The stream is handed over without being read here, whereas bytes and text are copied into
      // a buffer.
      r.SetReaderBody(shape::AsStream(v));
      return nullptr;
    case Kind::kBytes: {
      const auto& b = *shape::AsBytes(v);
      r.SetBufferBody(std::string(b.begin(), b.end()));
      return nullptr;
    }
    case Kind::kString:
      r.SetBufferBody(*shape::AsString(v));
      return nullptr;
    default:
      return zarq::base::Errorf("unknown payload type %s", TypeName(*v.type));
  }
}

zarq::base::Error DecodeFailure(zarq::base::Error cause) {
  return zarqerr::New(kSerialization, kDecodeFailed, std::move(cause));
}

// Reads one header's text into a member.
zarq::base::Error UnmarshalHeader(shape::Value v, std::string_view header, const Member& m) {
  // Only a text that is already set takes an empty (or absent) header.
  if (header.empty() && (v.kind() != Kind::kString || !v.IsSet())) return nullptr;
  // A text that is already set passes the check above even with an empty header. As a jsonvalue or
  // blob it keeps its old value, since there is nothing to decode.
  const std::string_view type = m.tags.Get(shape::tag::kType);
  if (header.empty() && (type == "jsonvalue" || type == "blob")) return nullptr;
  if (v.kind() == Kind::kString && m.location == Location::kHeader &&
      m.tags.Get(shape::tag::kSuppressedJSONValue) == "true") {
    auto decoded = zarq::base::encoding::Base64Decode(header);
    if (!decoded) {
      return zarq::base::Errorf("failed to decode JSONValue, %v",
                                zarq::base::NewError("illegal base64 data"));
    }
    shape::AsString(v) = std::move(*decoded);
    return nullptr;
  }
  if (v.kind() == Kind::kJSONValue) {
    auto doc = DecodeJSONValue(header, EscapeMode::kEscapeBase64);
    if (!doc) return doc.error();
    shape::AsJSONValue(v) = std::make_shared<JSONValue>(std::move(*doc));
    return nullptr;
  }
  // The same default that ConvertValue uses for headers, so a time without a format tag reads back
  // as it was written.
  std::string_view format = m.tags.Get(shape::tag::kTimestampFormat);
  // The result has two layers: an error for text that does not parse, and false for a kind that
  // ParseScalar does not handle.
  auto done = ParseScalar(v, header, format.empty() ? kRFC822TimeFormatName : format);
  if (!done) return done.error();
  if (!*done) {
    return zarq::base::Errorf("Unsupported value for param %v (%s)", ValueText(v),
                              TypeName(*v.type));
  }
  return nullptr;
}

// Collects the headers that start with the prefix, compared without regard to ASCII case, into a
// map of texts. Of a header with several values the first is taken.
void UnmarshalHeaderMap(shape::Value v, const http::Header& headers, std::string_view prefix,
                        bool lower) {
  if (v.kind() != Kind::kMap || v.type->elem->kind != Kind::kString || headers.empty()) return;
  auto lower_ascii = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  const std::string lower_prefix = lower_ascii(std::string(prefix));
  auto map = std::make_shared<std::map<std::string, std::optional<std::string>>>();
  for (const auto& [name, values] : headers.map()) {
    if (!lower_ascii(name).starts_with(lower_prefix)) continue;
    // The prefix is cut by length after the name has its final case. With the prefix "x-meta-",
    // the header "X-Meta-Color" gives the key "Color", or "color" when lower is set.
    std::string key = lower ? lower_ascii(name) : http::CanonicalHeaderKey(name);
    (*map)[key.substr(prefix.size())] = values.empty() ? std::string() : values.front();
  }
  // With no match the member stays as it was instead of becoming an empty map.
  if (map->empty()) return;
  // The slot holds std::shared_ptr<std::map<std::string, std::optional<std::string>>>.
  v.type->map->make(v.slot);
  // insert returns an untyped address of the value for k; the check of the element kind at the top
  // is what makes the cast valid.
  for (auto& [k, val] : *map) {
    *static_cast<std::optional<std::string>*>(v.type->map->insert(v.slot, k)) = std::move(val);
  }
}

}  // namespace

std::string EscapePath(std::string_view path, bool encode_sep) {
  return escape::EscapePath(path, encode_sep);
}

// The no-payload tag wins over a named payload member. The result is empty for a null record, for
// one that names no payload, and when no member has the payload's name.
std::string_view PayloadType(const shape::Record* record) {
  if (record == nullptr) return {};
  const shape::RecordDesc& desc = record->Descriptor();
  if (desc.tags.IsSet(shape::tag::kNoPayload)) return "nopayload";
  if (desc.payload().empty()) return {};
  const shape::Member* m = desc.Find(desc.payload());
  return m ? m->tags.Get(shape::tag::kType) : std::string_view();
}

// Fills the request from its input record. The URL is written after the loop, so a member that
// fails leaves it unchanged, though headers added before the failure remain. A failure in the body
// comes later, when the URL is already in place.
void Build(request::Request& r) {
  const shape::Record* rec = r.Params.record();
  if (rec == nullptr) return;
  http::URL& url = r.HTTPRequest->URL;
  // Starts from the query the URL already has, so that its parameters survive when the query is
  // encoded again below.
  http::Values query = url.Query();
  std::string path = url.Path;
  std::string raw = url.RawPath.empty() ? url.EscapedPath() : url.RawPath;
  // Cleaning must come before the labels are filled: a value such as "a//b" is data and would lose
  // a "/" if the finished path were cleaned.
  if (!r.Config.DisableRestProtocolURICleaning.value_or(false)) CleanTemplate(path, raw);

  Labels labels;
  for (const Member& m : rec->Descriptor().members) {
    if (!m.IsExported() || m.Has(shape::kIgnore)) continue;
    ConstValue v = shape::MemberValue(*rec, m);
    // A label whose member is unset is therefore never recorded, and its "{...}" stays in the
    // path.
    if (!v.IsSet()) continue;
    zarq::base::Error err;
    switch (m.location) {
      case Location::kHeaders:
        err = BuildHeaderMap(r.HTTPRequest->Header, v, m);
        break;
      case Location::kHeader:
        err = BuildHeader(r.HTTPRequest->Header, v, m);
        break;
      case Location::kURI: {
        auto text = ConvertValue(v, m, Location::kURI);
        if (!text) {
          err = text.error();
        } else if (*text) {
          auto it = std::find_if(labels.begin(), labels.end(),
                                 [&](const auto& label) { return label.first == m.wire_name; });
          // A name that occurs twice keeps a single entry, with the later member's text.
          if (it == labels.end()) {
            labels.emplace_back(m.wire_name, std::move(**text));
          } else {
            it->second = std::move(**text);
          }
        }
        break;
      }
      case Location::kQueryString:
        err = BuildQuery(query, v, m);
        break;
      default:
        break;
    }
    if (err) {
      r.Error = zarqerr::New(kSerialization, kEncodeFailed, err);
      return;
    }
  }
  // The two forms must get the same labels. A "/" inside a plain label value looks like a
  // separator in Path; RawPath, which has it as "%2F", keeps the difference.
  url.Path = ExpandLabels(path, labels, false);
  url.RawPath = ExpandLabels(raw, labels, true);
  url.RawQuery = query.Encode();
  if (zarq::base::Error err = BuildBody(r, *rec)) {
    r.Error = zarqerr::New(kSerialization, kEncodeFailed, err);
  }
}

// Fills the payload member from the response body. When there is no payload member, or its type
// tag is empty or "structure", it returns without reading or closing the body.
void Unmarshal(request::Request& r) {
  shape::Record* rec = r.Data.record();
  if (rec == nullptr || !r.HTTPResponse) return;
  const shape::RecordDesc& desc = rec->Descriptor();
  const shape::Member* m = desc.payload().empty() ? nullptr : desc.Find(desc.payload());
  if (m == nullptr) return;
  const std::string_view type = m->tags.Get(shape::tag::kType);
  if (type.empty() || type == "structure") return;
  std::shared_ptr<ReadCloser> body = r.HTTPResponse->Body;
  shape::Value v = shape::MemberValue(*rec, *m);
  // Reads the whole body and closes it, even when the read failed. It records a read error in
  // r.Error itself, so callers just test for a result; a missing body counts as empty text.
  auto read_all = [&]() -> std::optional<std::string> {
    if (!body) return std::string();
    auto [bytes, err] = ReadAll(*body);
    body->Close();
    if (err) {
      r.Error = DecodeFailure(err);
      return std::nullopt;
    }
    return std::move(bytes);
  };
  switch (v.kind()) {
    case Kind::kBytes:
      if (auto bytes = read_all())
        shape::AsBytes(v) = std::vector<uint8_t>(bytes->begin(), bytes->end());
      return;
    case Kind::kString:
      if (auto bytes = read_all()) shape::AsString(v) = std::move(*bytes);
      return;
    case Kind::kStream:
      // The body is passed on open and unread; closing it here would leave the record with a
      // stream that cannot be read.
      if (body) v.type->stream->assign(v.slot, body);
      return;
    default:
      // The body is still drained and closed for a kind that cannot take it. The kind error is set
      // only after a good read, so it does not replace a read error.
      if (read_all())
        r.Error = DecodeFailure(zarq::base::Errorf("unknown payload type %s", TypeName(*v.type)));
      return;
  }
}

void UnmarshalMeta(request::Request& r) {
  if (!r.HTTPResponse) return;
  const http::Header& h = r.HTTPResponse->Header;
  r.RequestID = h.Get("X-Qvon-Requestid");
  // The second name is consulted when the first is absent or empty. The ID is set before the
  // record is decoded, so it is there even if decoding fails.
  if (r.RequestID.empty()) r.RequestID = h.Get("X-Qvo-Request-Id");
  if (shape::Record* rec = r.Data.record()) {
    if (zarq::base::Error err = UnmarshalResponse(*r.HTTPResponse, *rec,
                                                  r.Config.LowerCaseHeaderMaps.value_or(false))) {
      r.Error = err;
    }
  }
}

// Fills the status and header members of data. The first header that cannot be decoded ends it,
// with the members before it already set.
zarq::base::Error UnmarshalResponse(const http::Response& resp, shape::Record& data,
                                    bool lower_case_header_maps) {
  // The lengths (modulo 64) of the names the response's headers have: a
  // header member whose name has none of them is absent without a lookup
  // (a name and its canonical form are as long). Most of an output's header
  // members (a GetObject output has about forty) are absent from a
  // response.
  uint64_t lengths = 0;
  // A set bit means no more than "maybe present", as lengths 6 and 70 share bit 6; the lookup then
  // decides. A clear bit proves absence.
  for (const auto& entry : resp.Header.map()) lengths |= uint64_t{1} << (entry.first.size() % 64);
  const auto header = [&](std::string_view name) {
    return (lengths >> (name.size() % 64) & 1) != 0 ? resp.Header.GetView(name)
                                                    : std::string_view();
  };
  const std::span<const Member> members = data.Descriptor().members;
  for (const Member& m : members) {
    if (!m.IsExported()) continue;
    switch (m.location) {
      case Location::kStatusCode:
        // A status member of another kind than a 64-bit integer is passed over without an error.
        if (m.kind() == Kind::kInt64) shape::AsInt64(shape::MemberValue(data, m)) = resp.StatusCode;
        break;
      case Location::kHeader: {
        const std::string_view text = header(m.wire_name);
        // Only a text member takes an absent header (when it is set).
        if (text.empty() && m.kind() != Kind::kString) break;
        if (zarq::base::Error err = UnmarshalHeader(shape::MemberValue(data, m), text, m)) {
          return DecodeFailure(err);
        }
        break;
      }
      case Location::kHeaders:
        UnmarshalHeaderMap(shape::MemberValue(data, m), resp.Header,
                           m.tags.Get(shape::tag::kLocationName), lower_case_header_maps);
        break;
      default:
        break;
    }
  }
  return nullptr;
}

// UnmarshalMeta reads the status and headers and Unmarshal the body, so neither needs the other to
// have run first.
const request::NamedHandler BuildHandler{"zarqsdk.rest.Build", Build};
const request::NamedHandler UnmarshalHandler{"zarqsdk.rest.Unmarshal", Unmarshal};
const request::NamedHandler UnmarshalMetaHandler{"zarqsdk.rest.UnmarshalMeta", UnmarshalMeta};

}  // namespace zarq::protocol::rest
