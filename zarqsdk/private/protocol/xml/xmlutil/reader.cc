// The tree reader on expat, and the choice between it and the scanner.
#include <expat.h>
#include <strings.h>

#include <optional>
#include <utility>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

// Pieces of a body read from a reader; a document in memory is parsed in
// pieces of at most kMaxPiece bytes (expat takes an int length).
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPiece = size_t{1} << 30;
// A reader that keeps returning nothing is given up after this many reads.
constexpr int kMaxEmptyReads = 100;
// A document read from a reader is parsed whole up to this size.
constexpr size_t kWholeDocument = 1024 * 1024;

// The reader's syntax error at the parser's current place.
zarq::base::Error SyntaxErrorAt(XML_Parser parser, std::string_view what) {
  return zarq::base::Errorf("XML syntax error on line %d, column %d: %s",
                            static_cast<int64_t>(XML_GetCurrentLineNumber(parser)),
                            static_cast<int64_t>(XML_GetCurrentColumnNumber(parser)),
                            std::string(what));
}

// The attributes of an expat start tag: names and values in turn, ended by
// a null.
class ExpatAttrs {
 public:
  explicit ExpatAttrs(const XML_Char** atts) : atts_(atts) {
    while (atts_[2 * size_] != nullptr) ++size_;
  }
  size_t size() const { return size_; }
  std::string_view name(size_t i) const { return atts_[2 * i]; }
  std::string_view value(size_t i) const { return atts_[2 * i + 1]; }

 private:
  const XML_Char** atts_;
  size_t size_ = 0;
};

}  // namespace

struct TreeReader::Impl {
  // Both made when expat is first needed (EnsureParser): a document the
  // scanner reads whole needs neither.
  XML_Parser parser = nullptr;
  bool first_only = false;
  std::optional<TreeBuilder> tree;
  // The scanner's tree, when it read the whole document.
  std::unique_ptr<XMLDocument> scanned;
  bool done = false;
  bool closed = false;
  zarq::base::Error err;

  // The first two bytes of the document, to refuse UTF-16: expat detects
  // it from a byte order mark or a NUL beside the first "<", whatever
  // encoding it was given.
  std::string head;

  zarq::base::Error CheckHead(std::string_view data) {
    if (head.size() >= 2 || data.empty()) return nullptr;
    head.append(data.substr(0, 2 - head.size()));
    if (head == "\xFE\xFF" || head == "\xFF\xFE" || head.find('\0') != std::string::npos) {
      err = zarq::base::NewError("xml: a UTF-16 document is refused, only UTF-8 is read");
      closed = true;
    }
    return err;
  }

  void Fail(zarq::base::Error e) {
    if (!err) err = std::move(e);
    closed = true;
    XML_StopParser(parser, XML_FALSE);
  }

  // Done or failed: the handlers do nothing more.
  bool Closed() const { return closed; }

  [[gnu::always_inline]] void Start(const char* qname, const char** atts) {
    if (Closed()) return;
    if (const char* refused = tree->Start(qname, ExpatAttrs(atts))) {
      Fail(SyntaxErrorAt(parser, refused));
    }
  }

  [[gnu::always_inline]] void End() {
    if (Closed()) return;
    tree->End();
    if (first_only && tree->Depth() == 0) {
      done = closed = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

namespace {

TreeReader::Impl* ImplOf(void* data) { return static_cast<TreeReader::Impl*>(data); }

void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  ImplOf(data)->Start(name, atts);
}
void OnEnd(void* data, const XML_Char*) { ImplOf(data)->End(); }
void OnChars(void* data, const XML_Char* s, int len) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->tree->Chars({s, static_cast<size_t>(len)});
}
void OnComment(void* data, const XML_Char*) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->tree->FlushText();
}
void OnPI(void* data, const XML_Char*, const XML_Char*) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->tree->FlushText();
}

// A CDATA section is a run of character data of its own, even when empty.
void OnCdataStart(void* data) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->tree->StartText();
}
void OnCdataEnd(void* data) {
  if (!ImplOf(data)->Closed()) ImplOf(data)->tree->FlushText();
}

void OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding != nullptr && strcasecmp(encoding, "utf-8") != 0) {
    ImplOf(data)->Fail(zarq::base::Errorf("xml: encoding %q declared, but only UTF-8 is read",
                                          std::string(encoding)));
  }
}

void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
               int has_internal_subset) {
  if (has_internal_subset) {
    ImplOf(data)->Fail(
        zarq::base::NewError("xml: a document type with an internal subset is refused"));
  }
}

void OnSkippedEntity(void* data, const XML_Char* name, int) {
  ImplOf(data)->Fail(zarq::base::Errorf("xml: invalid character entity &%s;", std::string(name)));
}

}  // namespace

// Default-initialised: every member has its initialiser, and the storage of
// the tree builder (its table of names is 12 KiB) is not zeroed first, as
// std::make_unique would, for a document that may never need it.
TreeReader::TreeReader(bool first_element_only) : impl_(std::make_unique_for_overwrite<Impl>()) {
  impl_->first_only = first_element_only;
}

void TreeReader::EnsureParser() {
  if (impl_->parser != nullptr) return;
  impl_->tree.emplace();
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

zarq::base::Error TreeReader::Status(int status, bool final) {
  Impl& s = *impl_;
  if (s.done) return nullptr;
  if (s.err) return s.err;
  if (status == XML_STATUS_OK) return nullptr;
  XML_Error code = XML_GetErrorCode(s.parser);
  if (final && code == XML_ERROR_NO_ELEMENTS && !s.tree->SawElement()) return nullptr;
  s.err = SyntaxErrorAt(s.parser, XML_ErrorString(code));
  s.closed = true;
  return s.err;
}

zarq::base::Error TreeReader::Feed(std::string_view chunk, bool final) {
  if (impl_->done) return nullptr;
  if (impl_->err) return impl_->err;
  if (zarq::base::Error e = impl_->CheckHead(chunk)) return e;
  EnsureParser();
  while (chunk.size() > kMaxPiece) {
    if (zarq::base::Error e =
            Status(XML_Parse(impl_->parser, chunk.data(), kMaxPiece, XML_FALSE), false)) {
      return e;
    }
    if (impl_->done) return nullptr;
    chunk.remove_prefix(kMaxPiece);
  }
  return Status(XML_Parse(impl_->parser, chunk.data(), static_cast<int>(chunk.size()),
                          final ? XML_TRUE : XML_FALSE),
                final);
}

zarq::base::Error TreeReader::ReadFrom(Reader& body, std::string* copy) {
  if (impl_->first_only || copy != nullptr) return ReadPieces(body, copy);
  // Parsed in as few calls as the document allows: after every call but
  // the last the parser goes over all the bytes it parsed again to count
  // lines and columns, which costs about a fifth of the parse. A document
  // larger than kWholeDocument is parsed in pieces of that size as it
  // arrives; a smaller one, whole, goes to the scanner first.
  std::string doc;
  bool fed = false;
  int empty_reads = 0;
  for (;;) {
    if (doc.size() >= kWholeDocument) {
      if (zarq::base::Error e = Feed(doc, false)) return e;
      doc.clear();
      fed = true;
    }
    const size_t at = doc.size();
    doc.resize_and_overwrite(at + kChunk, [](char*, size_t n) { return n; });
    ReadResult res = body.Read(std::span<char>(doc.data() + at, kChunk));
    doc.resize(at + res.value);
    if (res.err && !IsEOF(res.err)) return res.err;
    if (res.err != nullptr) {
      if (!fed && doc.empty()) {
        // No bytes at all (the answer of most operations without a
        // payload): the document without elements expat would read.
        impl_->scanned = std::make_unique<XMLDocument>();
        return nullptr;
      }
      if (!fed && (impl_->scanned = ScanDocument(doc))) return nullptr;
      return Feed(doc, true);
    }
    if (res.value > 0) {
      empty_reads = 0;
    } else if (++empty_reads >= kMaxEmptyReads) {
      return ErrNoProgress();
    }
  }
}

zarq::base::Error TreeReader::ReadPieces(Reader& body, std::string* copy) {
  EnsureParser();
  int empty_reads = 0;
  for (;;) {
    void* buf = XML_GetBuffer(impl_->parser, kChunk);
    if (buf == nullptr) return zarq::base::NewError("xml: out of memory");
    ReadResult res = body.Read(std::span<char>(static_cast<char*>(buf), kChunk));
    if (res.err && !IsEOF(res.err)) return res.err;
    const bool final = res.err != nullptr;
    if (copy != nullptr) copy->append(static_cast<const char*>(buf), res.value);
    if (res.value == 0 && !final && ++empty_reads >= kMaxEmptyReads) return ErrNoProgress();
    if (res.value > 0) empty_reads = 0;
    if (zarq::base::Error e =
            impl_->CheckHead(std::string_view(static_cast<const char*>(buf), res.value))) {
      return e;
    }
    if (zarq::base::Error e = Status(XML_ParseBuffer(impl_->parser, static_cast<int>(res.value),
                                                     final ? XML_TRUE : XML_FALSE),
                                     final)) {
      return e;
    }
    if (final || impl_->done) return nullptr;
  }
}

std::unique_ptr<XMLDocument> TreeReader::Take() {
  if (impl_->scanned) return std::move(impl_->scanned);
  EnsureParser();
  return impl_->tree->Take();
}

std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> ReadWithExpat(
    std::string_view document) {
  TreeReader reader(false);
  if (zarq::base::Error err = reader.Feed(document, true)) return std::unexpected(err);
  return reader.Take();
}

std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> XMLToStruct(
    std::string_view document) {
  if (std::unique_ptr<XMLDocument> doc = ScanDocument(document)) return doc;
  return ReadWithExpat(document);
}

std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> XMLToStruct(Reader& body) {
  TreeReader reader(false);
  if (zarq::base::Error err = reader.ReadFrom(body, nullptr)) return std::unexpected(err);
  return reader.Take();
}

}  // namespace zarq::protocol::xml::xmlutil
