// Helpers of the record tests: XML round trips against fixtures, validation
// texts and printed forms, over any generated record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/rest/rest.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/request/validation.h"
#include "zarqsdk/zarq/shape/record.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::service::kvarn::testing {

// The body the XML writer makes of `record` (children in byte order of
// their names), "" when it writes none. A value record has no element of
// its own: its members are written side by side.

// Reads `document` into `record` as the answer reader does.

// The text of Validate() ("<none>" when it passes, "<no Validate>" when the
// record has none).

// A list of the given records (shared, as the setters take them).
template <typename R>
std::shared_ptr<std::vector<std::shared_ptr<R>>> ListOf(std::vector<std::shared_ptr<R>> items) {
  return std::make_shared<std::vector<std::shared_ptr<R>>>(std::move(items));
}

template <typename R>
std::shared_ptr<R> Make(R r) {
  return std::make_shared<R>(std::move(r));
}

// One round trip: `record` is written and must give `xml`; `xml` is read
// into a fresh record of the same type, which must write `xml` again (and,
// for a value record, print as `record` does).
struct XMLCase {
  std::string name;
  std::shared_ptr<shape::Record> record;
  std::string xml;
};

// Validation texts: the record's Validate() gives `want`.
struct ValidateCase {
  std::string name;
  std::shared_ptr<shape::Record> record;
  std::string want;
};

// The error text of validation errors: "InvalidParameter: N validation
// error(s) found.\n" and one "- " line per text.

// Prints `record` and checks that `secret` appears nowhere and that each
// member of `names` prints as "<sensitive>".

namespace xmlutil = protocol::xml::xmlutil;

// The service's XML namespace and the XML Schema-instance namespace.
inline const std::string kNS = "http://kvarn.zarqapis.test/doc/2006-03-01/";
inline const std::string kXSI = "http://www.w3.org/2001/XMLSchema-instance";

inline std::string WriteXML(const shape::Record& record) {
  std::string out;
  xmlutil::Encoder encoder(out);
  if (zarq::base::Error err = xmlutil::BuildXML(record, encoder, true))
    return "<error: " + err->Error() + ">";
  if (zarq::base::Error err = encoder.Flush()) return "<error: " + err->Error() + ">";
  return out;
}

inline std::string ReadXML(shape::Record& record, std::string_view document) {
  zarq::base::Error err = xmlutil::UnmarshalXML(record, document, "");
  return err ? err->Error() : "";
}

// What the REST binding makes of an input record on `path`: the request
// URI and the headers, or the binding's error.
struct Sent {
  std::string uri;
  http::Header header;
  std::string error;
};
inline Sent BuildREST(std::string path, std::shared_ptr<shape::Record> in) {
  request::ClientInfo info{.ServiceName = "kvarn", .Endpoint = "https://kvarn.test"};
  auto r = request::New({}, info, {}, nullptr,
                        {.Name = "Op", .HTTPMethod = "PUT", .HTTPPath = std::move(path)},
                        request::AnyRecord(std::move(in)), {});
  protocol::rest::Build(*r);
  if (r->Error) return {"", {}, r->Error->Error()};
  return {r->HTTPRequest->URL.RequestURI(), r->HTTPRequest->Header, ""};
}

// Fills the header members of `out` from answer headers.
inline std::string ReadHeaders(shape::Record& out,
                               std::vector<std::pair<std::string, std::string>> headers) {
  http::Response resp;
  resp.StatusCode = 200;
  for (auto& [k, v] : headers) resp.Header.Add(k, v);
  zarq::base::Error err = protocol::rest::UnmarshalResponse(resp, out, false);
  return err ? err->Error() : "";
}

// A value record is written as its members' elements side by side; it is
// read from an element that holds them.
inline bool IsValueRecord(const shape::Record& record) {
  const std::string_view name = record.Descriptor().name;
  // The select settings are values whose names end like operation records.
  if (name == "CSVInput" || name == "CSVOutput" || name == "JSONInput" || name == "JSONOutput")
    return true;
  return !name.ends_with("Input") && !name.ends_with("Output") &&
         record.Descriptor().tags.Get(shape::tag::kLocationName).empty();
}

inline std::string ValidationText(const shape::Record& record) {
  auto* v = dynamic_cast<const request::Validator*>(&record);
  if (v == nullptr) return "<no Validate>";
  const zarq::base::Error err = v->Validate();
  return err ? err->Error() : "<none>";
}

inline std::shared_ptr<std::vector<std::optional<std::string>>> Texts(
    std::vector<std::optional<std::string>> items) {
  return std::make_shared<std::vector<std::optional<std::string>>>(std::move(items));
}

inline void ExpectRoundTrips(const std::vector<XMLCase>& cases) {
  for (const XMLCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteXML(*c.record), c.xml);
    std::shared_ptr<shape::Record> back = c.record->Descriptor().make();
    const std::string doc = IsValueRecord(*back) ? "<V>" + c.xml + "</V>" : c.xml;
    EXPECT_EQ(ReadXML(*back, doc), "");
    EXPECT_EQ(WriteXML(*back), c.xml);
    if (IsValueRecord(*back)) {
      EXPECT_EQ(back->String(), c.record->String());
    }
  }
}

inline void ExpectValidation(const std::vector<ValidateCase>& cases) {
  for (const ValidateCase& c : cases) EXPECT_EQ(ValidationText(*c.record), c.want) << c.name;
}

inline std::string Violations(const std::vector<std::string>& lines) {
  std::string out =
      zarq::base::Sprintf("InvalidParameter: %d validation error(s) found.\n", lines.size());
  for (const std::string& l : lines) out += "- " + l + "\n";
  return out;
}

inline void ExpectRedacted(const shape::Record& record, const std::vector<std::string>& names,
                           std::string_view secret) {
  const std::string text = record.String();
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const std::string& n : names)
    EXPECT_NE(text.find(n + ": <sensitive>"), std::string::npos) << n << " in " << text;
}

}  // namespace zarq::service::kvarn::testing
