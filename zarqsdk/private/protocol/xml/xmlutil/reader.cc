// The tree reader on expat.
#include <expat.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"
#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"

namespace zarq::protocol::xml::xmlutil {
namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
// The namespace of `xmlns:PREFIX` declarations in the attribute list.
constexpr std::string_view kXMLNSPrefix = "xmlns";
// Pieces of a body read from a reader; a document in memory is parsed in
// pieces of at most kMaxPiece bytes (expat takes an int length).
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPiece = size_t{1} << 30;
// A reader that keeps returning nothing is given up after this many reads.
constexpr int kMaxEmptyReads = 100;
// A document read from a reader is parsed whole up to this size.
constexpr size_t kWholeDocument = 1024 * 1024;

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

// The reader's syntax error at the parser's current place.
zarq::base::Error SyntaxErrorAt(XML_Parser parser, std::string_view what) {
  return zarq::base::Errorf("XML syntax error on line %d, column %d: %s",
                            static_cast<int64_t>(XML_GetCurrentLineNumber(parser)),
                            static_cast<int64_t>(XML_GetCurrentColumnNumber(parser)),
                            std::string(what));
}

// A stack of plain values with the push inlined: the reader's scratch
// stacks take a push and a pop for each element.
template <class T>
class ScratchStack {
 public:
  void push_back(const T& v) {
    if (size_ == items_.size()) [[unlikely]]
      Grow();
    items_[size_++] = v;
  }
  T& back() { return items_[size_ - 1]; }
  void pop_back() { --size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops the values above the first n.
  void truncate(size_t n) { size_ = n; }
  const T* data() const { return items_.data(); }

 private:
  [[gnu::noinline]] void Grow() { items_.resize(items_.empty() ? 64 : items_.size() * 2); }

  std::vector<T> items_;
  size_t size_ = 0;
};

}  // namespace

struct TreeReader::Impl {
  // An open element: where its children and its namespace bindings begin
  // in the scratch stacks below.
  struct Open {
    XMLNode* node;
    size_t children_mark;
    size_t binding_mark;
  };

  XML_Parser parser = nullptr;
  bool first_only = false;
  std::unique_ptr<XMLDocument> doc = std::make_unique<XMLDocument>();
  TreeArena& arena = doc->arena();
  ScratchStack<Open> stack;
  // The children of the open elements, innermost last; an element's are
  // moved into one array of the arena when it ends.
  ScratchStack<XMLNode*> children;
  // The run of character data going on, when it outgrew its place in the
  // arena (see Chars).
  std::string text;
  bool run_in_text = false;
  // Namespace bindings in scope (prefix, URI), innermost last, and the
  // URI bound to no prefix among them.
  std::vector<std::pair<std::string_view, std::string_view>> bindings;
  std::string_view default_namespace;
  // Qualified names met so far, by a hash of their text: most documents
  // repeat a few names, each kept once in the arena with its prefix ("" for
  // a plain name, also for one whose colons make no prefix) and local name,
  // both views into that copy.
  struct Name {
    std::string_view qname;
    std::string_view prefix;
    std::string_view local;
  };
  Name names[256];
  size_t elements = 0;
  // Whether character data is running: expat hands a run over in pieces
  // (at entity references, line ends and buffer ends), which are appended
  // to the open element's text; a new run replaces the text. Markup
  // (tags, comments, processing instructions, the bounds of a CDATA
  // section) ends a run.
  //
  // A run goes straight into the arena as the innermost element's Text and
  // grows there in place while nothing else is allocated behind it (the
  // pieces of one run follow each other without markup); a run that cannot
  // grow in place goes on in `text` and is copied into the arena when it
  // ends. A run replaced by a later one of the same element stays unused in
  // the arena (which bounds that waste by the document's character data).
  bool in_text = false;
  bool saw_element = false;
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

  [[gnu::always_inline]] void FlushText() {
    if (run_in_text) {
      stack.back().node->Text = arena.Copy(text);
      text.clear();
      run_in_text = false;
    }
    in_text = false;
  }

  // The entry of `qname` (not empty): names are told apart by their length
  // and their first, middle and last bytes, and compared in full.
  [[gnu::always_inline]] const Name& Intern(std::string_view qname) {
    const size_t hash = qname.size() * 977 + static_cast<unsigned char>(qname.front()) * 31 +
                        static_cast<unsigned char>(qname[qname.size() / 2]) * 7 +
                        static_cast<unsigned char>(qname.back());
    Name& slot = names[hash % std::size(names)];
    if (slot.qname != qname) {
      slot.qname = arena.Copy(qname);
      std::tie(slot.prefix, slot.local) = SplitName(slot.qname);
    }
    return slot;
  }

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
  [[gnu::always_inline]] void Translate(const char* qname, bool element, XMLName& out) {
    const Name& name = Intern(qname);
    out.Local = name.local;
    if (name.prefix.empty()) {
      out.Space = element && name.local != "xmlns" ? default_namespace : std::string_view{};
      return;
    }
    if (name.prefix == "xmlns") {
      out.Space = kXMLNSPrefix;
    } else if (name.prefix == "xml") {
      out.Space = kXMLNamespace;
    } else {
      bool found = false;
      std::string_view uri = Lookup(name.prefix, &found);
      out.Space = found ? uri : name.prefix;
    }
  }

  void UpdateDefaultNamespace() {
    bool found = false;
    default_namespace = Lookup("", &found);
  }

  // Done or failed: the handlers do nothing more.
  bool Closed() const { return closed; }

  void SyntaxError(std::string_view what) { Fail(SyntaxErrorAt(parser, what)); }

  [[gnu::always_inline]] void Start(const char* qname, const char** atts) {
    if (Closed()) return;
    FlushText();
    if (stack.size() > kMaxDepth) return SyntaxError("exceeded max depth");
    if (++elements > UINT32_MAX) return SyntaxError("too many elements");
    saw_element = true;
    Open open{new (arena.Allocate(sizeof(XMLNode), alignof(XMLNode))) XMLNode, children.size() + 1,
              bindings.size()};
    XMLNode& node = *open.node;
    node.parent = stack.back().node;
    children.push_back(&node);
    // Declarations first: they apply to the element's own name and
    // attributes.
    size_t num_attrs = 0;
    for (const char** a = atts; *a != nullptr; a += 2, ++num_attrs) {
      std::string_view an = a[0];
      if (an == "xmlns") {
        bindings.emplace_back("", arena.Copy(a[1]));
        default_namespace = bindings.back().second;
      } else if (an.starts_with("xmlns:")) {
        bindings.emplace_back(arena.Copy(an.substr(6)), arena.Copy(a[1]));
      }
    }
    Translate(qname, true, node.Name);
    if (num_attrs > 0) {
      if (num_attrs > UINT32_MAX) return SyntaxError("too many attributes");
      auto* attrs = arena.AllocateArray<XMLAttr>(std::bit_ceil(num_attrs));
      for (size_t i = 0; i < num_attrs; ++i) {
        new (&attrs[i]) XMLAttr{{}, arena.Copy(atts[2 * i + 1])};
        Translate(atts[2 * i], false, attrs[i].Name);
      }
      SetAttrs(node, attrs, static_cast<uint32_t>(num_attrs));
    }
    stack.push_back(open);
  }

  // Gives the innermost open element its text and children, and closes it.
  [[gnu::always_inline]] void Finish() {
    const Open& open = stack.back();
    if (const size_t n = children.size() - open.children_mark; n > 0) {
      auto** array = arena.AllocateArray<XMLNode*>(std::bit_ceil(n));
      std::copy_n(children.data() + open.children_mark, n, array);
      SetChildren(*open.node, array, static_cast<uint32_t>(n));
      children.truncate(open.children_mark);
    }
    if (bindings.size() > open.binding_mark) {
      bindings.resize(open.binding_mark);
      UpdateDefaultNamespace();
    }
    stack.pop_back();
  }

  [[gnu::always_inline]] void End() {
    if (Closed()) return;
    FlushText();
    Finish();
    if (first_only && stack.size() == 1) {
      done = closed = true;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  // A new (empty) run of the innermost element, which replaces its text.
  void StartText() {
    text.clear();
    run_in_text = false;
    stack.back().node->Text = {};
    in_text = true;
  }

  [[gnu::always_inline]] void Chars(const char* s, int len) {
    if (Closed()) return;
    const std::string_view piece(s, static_cast<size_t>(len));
    std::string_view& run = stack.back().node->Text;
    if (!in_text) {
      in_text = true;
      run = arena.Copy(piece);
    } else if (run_in_text) {
      text.append(piece);
    } else if (!arena.Extend(run, piece)) {
      text.assign(run).append(piece);
      run_in_text = true;
    }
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

TreeReader::TreeReader(bool first_element_only) : impl_(std::make_unique<Impl>()) {
  impl_->first_only = first_element_only;
  impl_->stack.push_back({&impl_->doc->top(), 0, 0});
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
  if (final && code == XML_ERROR_NO_ELEMENTS && !s.saw_element) return nullptr;
  s.err = SyntaxErrorAt(s.parser, XML_ErrorString(code));
  s.closed = true;
  return s.err;
}

zarq::base::Error TreeReader::Feed(std::string_view chunk, bool final) {
  if (impl_->done) return nullptr;
  if (impl_->err) return impl_->err;
  if (zarq::base::Error e = impl_->CheckHead(chunk)) return e;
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
  // arrives.
  std::string doc;
  int empty_reads = 0;
  for (;;) {
    if (doc.size() >= kWholeDocument) {
      if (zarq::base::Error e = Feed(doc, false)) return e;
      doc.clear();
    }
    const size_t at = doc.size();
    doc.resize_and_overwrite(at + kChunk, [](char*, size_t n) { return n; });
    ReadResult res = body.Read(std::span<char>(doc.data() + at, kChunk));
    doc.resize(at + res.value);
    if (res.err && !IsEOF(res.err)) return res.err;
    if (res.err != nullptr) return Feed(doc, true);
    if (res.value > 0) {
      empty_reads = 0;
    } else if (++empty_reads >= kMaxEmptyReads) {
      return ErrNoProgress();
    }
  }
}

zarq::base::Error TreeReader::ReadPieces(Reader& body, std::string* copy) {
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
  Impl& s = *impl_;
  if (!s.doc) return nullptr;
  s.FlushText();
  while (!s.stack.empty()) s.Finish();
  return std::move(s.doc);
}

std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> XMLToStruct(
    std::string_view document) {
  TreeReader reader(false);
  if (zarq::base::Error err = reader.Feed(document, true)) return std::unexpected(err);
  return reader.Take();
}

std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> XMLToStruct(Reader& body) {
  TreeReader reader(false);
  if (zarq::base::Error err = reader.ReadFrom(body, nullptr)) return std::unexpected(err);
  return reader.Take();
}

}  // namespace zarq::protocol::xml::xmlutil
