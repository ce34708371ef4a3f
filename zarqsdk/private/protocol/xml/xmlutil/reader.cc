// The tree reader on expat.
#include <expat.h>
#include <strings.h>

#include <utility>

#include "base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr size_t kChunk = 64 * 1024;
// A reader that keeps returning nothing is given up after this many reads.
constexpr int kMaxEmptyReads = 100;

// "p:local" as prefix and local name; a name with no colon, more than one,
// or an empty side is all local.
std::pair<std::string_view, std::string_view> SplitName(std::string_view qname) {
  size_t colon = qname.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == qname.size() ||
      qname.find(':', colon + 1) != std::string_view::npos) {
    return {{}, qname};
  }
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

}  // namespace

struct TreeReader::Impl {
  XML_Parser parser = nullptr;
  bool first_only = false;
  std::unique_ptr<XMLDocument> doc = std::make_unique<XMLDocument>();
  std::vector<XMLNode*> stack;
  // Namespace bindings in scope (prefix, URI), innermost last, and for each
  // open element where its own bindings begin.
  std::vector<std::pair<std::string, std::string>> bindings;
  std::vector<size_t> binding_marks;
  // Whether character data is running: expat hands a run over in pieces
  // (at entity references, line ends and buffer ends), which go straight
  // into the open element's text; a new run replaces the text. Markup
  // (tags, comments, processing instructions, the bounds of a CDATA
  // section) ends a run.
  bool in_text = false;
  bool saw_element = false;
  bool done = false;
  base::Error err;

  // The first two bytes of the document, to refuse UTF-16: expat detects
  // it from a byte order mark or a NUL beside the first "<", whatever
  // encoding it was given.
  std::string head;

  base::Error CheckHead(std::string_view data) {
    if (head.size() >= 2 || data.empty()) return nullptr;
    head.append(data.substr(0, 2 - head.size()));
    if (head == "\xFE\xFF" || head == "\xFF\xFE" || head.find('\0') != std::string::npos) {
      err = base::NewError("xml: a UTF-16 document is refused, only UTF-8 is read");
    }
    return err;
  }

  void Fail(base::Error e) {
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  void FlushText() { in_text = false; }

  std::string_view Lookup(std::string_view prefix, bool* found) const {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      if (it->first == prefix) {
        *found = true;
        return it->second;
      }
    }
    *found = false;
    return {};
  }

  // The namespace and local name of a qualified name, resolved with the
  // bindings in scope: an element without prefix takes the default
  // namespace, an attribute without prefix none; "xmlns" and unbound
  // prefixes stay as they are written.
  void Translate(std::string_view qname, bool element, XMLName& out) const {
    auto [prefix, local] = SplitName(qname);
    out.Local.assign(local);
    out.Space.assign(prefix);
    if (prefix == "xmlns") return;
    if (prefix.empty() && !element) return;
    if (prefix == "xml") {
      out.Space.assign(kXMLNamespace);
      return;
    }
    if (prefix.empty() && local == "xmlns") return;
    bool found = false;
    std::string_view uri = Lookup(prefix, &found);
    if (found) out.Space.assign(uri);
  }

  bool Closed() const { return done || err != nullptr; }

  void Start(const char* qname, const char** atts) {
    if (Closed()) return;
    FlushText();
    saw_element = true;
    binding_marks.push_back(bindings.size());
    XMLNode& node = stack.back()->AddChild({});
    // Declarations first: they apply to the element's own name and
    // attributes.
    for (const char** a = atts; *a != nullptr; a += 2) {
      std::string_view an = a[0];
      if (an == "xmlns") {
        bindings.emplace_back("", a[1]);
      } else if (an.starts_with("xmlns:")) {
        bindings.emplace_back(std::string(an.substr(6)), a[1]);
        node.namespaces.emplace(a[1], an.substr(6));
      }
    }
    Translate(qname, true, node.Name);
    std::pmr::memory_resource* arena = doc->arena();
    for (const char** a = atts; *a != nullptr; a += 2) {
      XMLAttr attr{{std::pmr::string(arena), std::pmr::string(arena)},
                   std::pmr::string(a[1], arena)};
      Translate(a[0], false, attr.Name);
      node.Attr.push_back(std::move(attr));
    }
    stack.push_back(&node);
  }

  void End() {
    if (Closed()) return;
    FlushText();
    bindings.resize(binding_marks.back());
    binding_marks.pop_back();
    stack.pop_back();
    if (first_only && stack.size() == 1) {
      done = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  void StartText() {
    stack.back()->Text.clear();
    in_text = true;
  }

  void Chars(const char* s, int len) {
    if (Closed()) return;
    if (!in_text) StartText();
    stack.back()->Text.append(s, static_cast<size_t>(len));
  }
};

namespace {

TreeReader::Impl* ImplOf(void* data) { return static_cast<TreeReader::Impl*>(data); }

void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  ImplOf(data)->Start(name, atts);
}
void OnEnd(void* data, const XML_Char*) { ImplOf(data)->End(); }
void OnChars(void* data, const XML_Char* s, int len) { ImplOf(data)->Chars(s, len); }
void OnComment(void* data, const XML_Char*) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->FlushText();
}
void OnPI(void* data, const XML_Char*, const XML_Char*) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->FlushText();
}

// A CDATA section is a run of character data of its own, even when empty.
void OnCdataStart(void* data) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->StartText();
}
void OnCdataEnd(void* data) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->FlushText();
}

void OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding != nullptr && strcasecmp(encoding, "utf-8") != 0) {
    ImplOf(data)->Fail(
        base::Errorf("xml: encoding %q declared, but only UTF-8 is read", std::string(encoding)));
  }
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
               int has_internal_subset) {
  if (has_internal_subset) {
    ImplOf(data)->Fail(base::NewError("xml: a document type with an internal subset is refused"));
  }
}

void OnSkippedEntity(void* data, const XML_Char* name, int) {
  ImplOf(data)->Fail(base::Errorf("xml: invalid character entity &%s;", std::string(name)));
}

}  // namespace

TreeReader::TreeReader(bool first_element_only) : impl_(std::make_unique<Impl>()) {
  impl_->first_only = first_element_only;
  impl_->stack.push_back(&impl_->doc->top());
  impl_->parser = XML_ParserCreate("UTF-8");
  XML_Parser p = impl_->parser;
  XML_SetUserData(p, impl_.get());
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnChars);
  XML_SetCdataSectionHandler(p, OnCdataStart, OnCdataEnd);
  XML_SetCommentHandler(p, OnComment);
  XML_SetProcessingInstructionHandler(p, OnPI);
  XML_SetXmlDeclHandler(p, OnXmlDecl);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetSkippedEntityHandler(p, OnSkippedEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

TreeReader::~TreeReader() {
  if (impl_->parser != nullptr) XML_ParserFree(impl_->parser);
}

bool TreeReader::Done() const { return impl_->done; }

base::Error TreeReader::Status(int status, bool final) {
  Impl& s = *impl_;
  if (s.done) return nullptr;
  if (s.err) return s.err;
  if (status == XML_STATUS_OK) return nullptr;
  XML_Error code = XML_GetErrorCode(s.parser);
  if (final && code == XML_ERROR_NO_ELEMENTS && !s.saw_element) return nullptr;
  s.err = base::Errorf("XML syntax error on line %d, column %d: %s",
                       static_cast<int64_t>(XML_GetCurrentLineNumber(s.parser)),
                       static_cast<int64_t>(XML_GetCurrentColumnNumber(s.parser)),
                       std::string(XML_ErrorString(code)));
  return s.err;
}

base::Error TreeReader::Feed(std::string_view chunk, bool final) {
  if (impl_->done) return nullptr;
  if (impl_->err) return impl_->err;
  if (base::Error e = impl_->CheckHead(chunk)) return e;
  // expat takes an int length.
  while (chunk.size() > kChunk) {
    if (base::Error e = Status(XML_Parse(impl_->parser, chunk.data(), kChunk, XML_FALSE), false)) {
      return e;
    }
    if (impl_->done) return nullptr;
    chunk.remove_prefix(kChunk);
  }
  return Status(XML_Parse(impl_->parser, chunk.data(), static_cast<int>(chunk.size()),
                          final ? XML_TRUE : XML_FALSE),
                final);
}

base::Error TreeReader::ReadFrom(Reader& body, std::string* copy) {
  int empty_reads = 0;
  for (;;) {
    void* buf = XML_GetBuffer(impl_->parser, kChunk);
    if (buf == nullptr) return base::NewError("xml: out of memory");
    ReadResult res = body.Read(std::span<char>(static_cast<char*>(buf), kChunk));
    if (res.err && !IsEOF(res.err)) return res.err;
    const bool final = res.err != nullptr;
    if (copy != nullptr) copy->append(static_cast<const char*>(buf), res.n);
    if (res.n == 0 && !final && ++empty_reads >= kMaxEmptyReads) return ErrNoProgress();
    if (res.n > 0) empty_reads = 0;
    if (base::Error e = impl_->CheckHead(std::string_view(static_cast<const char*>(buf), res.n))) {
      return e;
    }
    if (base::Error e = Status(
            XML_ParseBuffer(impl_->parser, static_cast<int>(res.n), final ? XML_TRUE : XML_FALSE),
            final)) {
      return e;
    }
    if (final || impl_->done) return nullptr;
  }
}

std::unique_ptr<XMLDocument> TreeReader::Take() {
  impl_->FlushText();
  return std::move(impl_->doc);
}

std::expected<std::unique_ptr<XMLDocument>, base::Error> XMLToStruct(std::string_view document) {
  TreeReader reader(false);
  if (base::Error err = reader.Feed(document, true)) return std::unexpected(err);
  return reader.Take();
}

std::expected<std::unique_ptr<XMLDocument>, base::Error> XMLToStruct(Reader& body) {
  TreeReader reader(false);
  if (base::Error err = reader.ReadFrom(body, nullptr)) return std::unexpected(err);
  return reader.Take();
}

}  // namespace zarq::protocol::xml::xmlutil
