// The query-in-object answer: a query over one stored object, answered as a
// stream of event messages (the fake's own encoder; nothing of the SDK).
//
// The fake understands the one query form its tests send:
//   SELECT * FROM <alias> [LIMIT n]          (keywords in any case)
// over CSV (one record per line; FileHeaderInfo USE or IGNORE skips the
// first) or JSON LINES input. Every record is one Records event; with
// RequestProgress enabled a Progress event follows every 1,000 records, and
// a Cont event keeps the stream alive at the same pace; Stats and End close
// the answer.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "testing/fakezarq/internal.h"

namespace fakezarq {
namespace {

constexpr std::size_t kProgressEvery = 1000;

void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t Crc(std::string_view b, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

// A message with string headers only, which is all an answer carries.
std::string Message(const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view payload) {
  std::string h;
  for (const auto& [name, value] : headers) {
    h += static_cast<char>(name.size());
    h += name;
    h += static_cast<char>(7);  // string
    PutBE(h, value.size(), 2);
    h += value;
  }
  std::string m;
  PutBE(m, 16 + h.size() + payload.size(), 4);
  PutBE(m, h.size(), 4);
  PutBE(m, Crc(m), 4);
  m += h;
  m += payload;
  PutBE(m, Crc(m), 4);
  return m;
}

std::string Event(std::string type, std::string_view payload, const char* content_type = nullptr) {
  std::vector<std::pair<std::string, std::string>> h = {{":message-type", "event"},
                                                        {":event-type", std::move(type)}};
  if (content_type) h.emplace_back(":content-type", content_type);
  return Message(h, payload);
}

std::string Counters(std::string_view root, std::size_t scanned, std::size_t processed,
                     std::size_t returned) {
  const std::string r(root);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + r + " xmlns=\"\">" +
         Elem("BytesScanned", std::to_string(scanned)) +
         Elem("BytesProcessed", std::to_string(processed)) +
         Elem("BytesReturned", std::to_string(returned)) + "</" + r + ">";
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The LIMIT of "SELECT * FROM x [LIMIT n]", -1 without one; nullopt for any
// other query.
std::optional<std::int64_t> ParseQueryLimit(std::string_view expression) {
  std::istringstream in{std::string(expression)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() != 4 && words.size() != 6) return std::nullopt;
  if (Upper(words[0]) != "SELECT" || words[1] != "*" || Upper(words[2]) != "FROM") {
    return std::nullopt;
  }
  if (words.size() == 4) return -1;
  if (Upper(words[4]) != "LIMIT") return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(words[5].data(), words[5].data() + words[5].size(), n);
  if (ec != std::errc() || end != words[5].data() + words[5].size() || n < 0) return std::nullopt;
  return n;
}

std::string Text(const XmlNode* n) { return n ? Trim(n->text) : ""; }

}  // namespace

Reply SelectAnswer(std::string_view data, std::string_view request_xml,
                   const std::string& request_id) {
  auto error = [&](std::string_view code, std::string_view message) {
    return ErrorReply(Service::kKvarn, 400, code, message, request_id);
  };
  auto doc = ParseXml(request_xml);
  if (!doc) return error("MalformedXML", "The XML you provided was not well-formed.");
  const std::string expression = Text(doc->Child("Expression"));
  if (expression.empty()) return error("MissingRequiredParameter", "Expression is missing.");
  if (Text(doc->Child("ExpressionType")) != "SQL") {
    return error("InvalidExpressionType",
                 "The ExpressionType is invalid. Only SQL expressions are supported.");
  }
  const XmlNode* input = doc->Child("InputSerialization");
  if (!input || !doc->Child("OutputSerialization")) {
    return error("MissingRequiredParameter",
                 "InputSerialization and OutputSerialization are required.");
  }
  const XmlNode* csv = input->Child("CSV");
  const XmlNode* json = input->Child("JSON");
  if (!csv && !json)
    return error("UnsupportedSerialization", "Only CSV and JSON input are supported.");
  if (std::string c = Text(input->Child("CompressionType")); !c.empty() && c != "NONE") {
    return error("UnsupportedCompression", "Only uncompressed input is supported.");
  }
  auto limit = ParseQueryLimit(expression);
  if (!limit)
    return error("UnsupportedSyntax", "Only SELECT * FROM <alias> [LIMIT n] is supported.");
  bool progress = false;
  if (const XmlNode* rp = doc->Child("RequestProgress"))
    progress = Text(rp->Child("Enabled")) == "true";
  bool skip_header = false;
  if (csv) {
    const std::string info = Upper(Text(csv->Child("FileHeaderInfo")));
    skip_header = info == "USE" || info == "IGNORE";
  }

  Reply r;
  r.content_type = "application/octet-stream";
  std::size_t processed = 0, returned = 0, records = 0;
  std::size_t pos = 0;
  bool first = true;
  while (pos < data.size() && (*limit < 0 || records < static_cast<std::size_t>(*limit))) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    pos = end;
    processed += line.size();
    if (std::exchange(first, false) && skip_header) continue;
    if (line == "\n" || line.empty()) continue;
    std::string record(line);
    if (record.back() != '\n') record += '\n';
    r.body += Event("Records", record, "application/octet-stream");
    returned += record.size();
    if (++records % kProgressEvery == 0) {
      if (progress)
        r.body += Event("Progress", Counters("Progress", pos, processed, returned), "text/xml");
      r.body += Event("Cont", "");
    }
  }
  r.body += Event("Stats", Counters("Stats", pos, processed, returned), "text/xml");
  r.body += Event("End", "");
  return r;
}

Reply StreamFault(Reply reply, const Fault& fault) {
  if (reply.status != 200) return reply;
  // Where each message of the answer ends (the fake wrote them itself).
  std::vector<std::size_t> ends;
  for (std::size_t p = 0; p + 4 <= reply.body.size();) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(reply.body[p + i]);
    if (len < 16 || p + len > reply.body.size()) break;
    p += len;
    ends.push_back(p);
  }
  // Keep the first events, then the failure message in place of the rest.
  const std::size_t want = fault.after_events >= 0
                               ? std::min<std::size_t>(fault.after_events, ends.size())
                               : ends.size() / 2;
  reply.body.resize(want == 0 ? 0 : ends[want - 1]);
  if (!fault.body.empty()) {
    // Bytes of the test's own (a malformed message) in place of the failure.
    reply.body += fault.body;
    return reply;
  }
  const std::string code = fault.code.empty() ? "InternalError" : fault.code;
  const std::string message =
      fault.message.empty() ? "We encountered an internal error. Please try again." : fault.message;
  if (fault.kind == FaultKind::kStreamException) {
    reply.body += Message({{":message-type", "exception"},
                           {":exception-type", code},
                           {":content-type", "application/xml"}},
                          "<Error><Code>" + XmlEscape(code) + "</Code><Message>" +
                              XmlEscape(message) + "</Message></Error>");
  } else {
    reply.body += Message(
        {{":message-type", "error"}, {":error-code", code}, {":error-message", message}}, "");
  }
  return reply;
}

}  // namespace fakezarq
