// The XML codec: request records to XML documents and XML documents back to
// response records, driven by the records' field tags.
//
// Both directions go through a tree of XMLNode values. The writer builds the
// tree of an input record (buildXML) and writes it with our own token writer
// (StructToXML); the reader reads a whole document into a tree
// (XMLToStruct: the common documents with a scanner of its own, all others
// with expat) and fills the record from it (UnmarshalXML).
// UnmarshalXMLError decodes the first element of an error body and keeps the
// raw bytes when that fails.
//
// The reader is strict: well-formed XML 1.0 in UTF-8 only (a declared
// encoding other than UTF-8 is refused), the predefined entities and
// character references only (a document type with an internal subset, and
// any other entity, are refused, so no entity can expand), comments,
// processing instructions and a document type without internal subset
// skipped, and more than 10,000 elements open at once refused (the syntax
// error "exceeded max depth"). Character data that expat hands over in
// pieces is merged: an element's text is the last run of character data
// directly inside it (`<a>x<b/>y</a>` gives "y"), where markup ends a run
// and a CDATA section is a run of its own (`<a>x<![CDATA[y]]>z</a>` gives
// "z"). Namespaces are resolved here: an element without prefix takes the
// innermost default namespace, a prefixed name its bound URI (an unbound
// prefix stays as the namespace text), attributes without prefix have none;
// `xmlns` declarations stay in the attribute list (`xmlns:p` with the
// namespace "xmlns" and the local name "p"), which NamespacePrefix reads.
//
// The writer writes no XML declaration and never self-closes an element;
// text and attribute values are escaped with the five predefined entities
// and tab, line feed and carriage return as character references. Text that
// XML cannot carry (invalid UTF-8, control characters) fails the write
// instead of being altered.
//
// A tree is compact: its nodes, child and attribute arrays, names and texts
// all live in one arena of its document (names repeated in a document are
// kept once), and it goes away at once with the document, whatever its
// depth.
//
// Thread-safety: no state between calls; each call owns its tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/io.h"
#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::protocol::xml::xmlutil {

// Names, texts and attribute values of a tree are views into its document's
// storage: they stay valid as long as the document.
struct XMLName {
  std::string_view Space;  // the namespace URI (or an unbound prefix), "" for none
  std::string_view Local;
  friend bool operator==(const XMLName&, const XMLName&) = default;
};

struct XMLAttr {
  XMLName Name;
  std::string_view Value;
  friend bool operator==(const XMLAttr&, const XMLAttr&) = default;
};

// The text a start tag prints as in error texts: "{{SPACE LOCAL} [ATTRS]}",
// each attribute as "{{SPACE LOCAL} VALUE}" ("{{ Error} []}").
std::string StartElementText(const XMLName& name, std::span<const XMLAttr> attrs);

// A bump allocator over blocks of its own, for everything a tree holds:
// nodes, child and attribute arrays, names and texts. Nothing is freed
// before the whole arena, at once and without walking the tree.
class TreeArena {
 public:
  TreeArena() = default;
  ~TreeArena();
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;

  void* Allocate(size_t size, size_t align) {
    auto p = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t{align} - 1);
    if (cur_ != nullptr && p + size <= reinterpret_cast<uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + size);
      return reinterpret_cast<void*>(p);
    }
    return AllocateSlow(size, align);
  }
  template <class T>
  T* AllocateArray(size_t n) {
    // T may itself be a pointer: an array of pointers is meant then.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    return static_cast<T*>(Allocate(n * sizeof(T), alignof(T)));
  }
  // A copy of `text` in the arena.
  std::string_view Copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = AllocateArray<char>(text.size());
    __builtin_memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }
  // Appends `more` to `text` in place when `text` is the last thing
  // allocated and `more` fits behind it in the same block (an empty `text`
  // becomes a copy of `more`); false, and nothing changed, otherwise.
  bool Extend(std::string_view& text, std::string_view more) {
    if (text.empty()) {
      text = Copy(more);
      return true;
    }
    if (text.data() + text.size() != cur_ || more.size() > static_cast<size_t>(end_ - cur_)) {
      return false;
    }
    if (!more.empty()) __builtin_memcpy(cur_, more.data(), more.size());
    cur_ += more.size();
    text = {text.data(), text.size() + more.size()};
    return true;
  }
  // The bytes taken from the heap so far.
  size_t Reserved() const { return reserved_; }

 private:
  struct Block {
    Block* next;
  };
  void* AllocateSlow(size_t size, size_t align);

  Block* blocks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t reserved_ = 0;
};

// One element. The nodes of a tree are made by their document
// (XMLDocument::top(), AddChild, or the reader) and live in its arena; a
// node made on its own (a default-constructed one) has no children.
class XMLNode {
 public:
  XMLName Name;
  std::string_view Text;
  XMLNode* parent = nullptr;

  // The child elements in order of addition (writer) or appearance (reader).
  std::span<const XMLNode* const> Children() const { return {children_, num_children_}; }
  // The attributes of this start tag, in order.
  std::span<const XMLAttr> Attr() const { return {attrs_, num_attrs_}; }
  // The children with this local name, in order.
  std::vector<const XMLNode*> ChildrenNamed(std::string_view local) const;
  const XMLNode* FirstChild(std::string_view local) const;

  // Reader only: the prefix that an `xmlns:PREFIX` declaration of this
  // element's own start tag binds to `uri` (the first, when several do).
  std::optional<std::string_view> NamespacePrefix(std::string_view uri) const;

  // The value of an attribute of this start tag whose prefix, ":" and local
  // name equal `name`: the prefix of a namespace declared on this same tag,
  // else the namespace text itself ("" for an attribute without namespace,
  // which then matches ":local").
  std::optional<std::string_view> FindElem(std::string_view name) const;

 private:
  friend class XMLDocument;
  friend class TreeBuilder;

  // Arrays in the document's arena; each holds room for the bit_ceil of its
  // size, so that an addition knows when it must grow one.
  XMLNode** children_ = nullptr;
  XMLAttr* attrs_ = nullptr;
  uint32_t num_children_ = 0;
  uint32_t num_attrs_ = 0;
};

// A tree and the arena its nodes and texts live in. The top node is unnamed;
// its children are the document's top-level elements.
class XMLDocument {
 public:
  XMLDocument() = default;
  XMLDocument(const XMLDocument&) = delete;
  XMLDocument& operator=(const XMLDocument&) = delete;

  XMLNode& top() { return top_; }
  const XMLNode& top() const { return top_; }

  // Building a tree (the writer); texts are copied into the document.
  // Adds a new child with this local name to `parent`, a node of this
  // document; returns it.
  XMLNode& AddChild(XMLNode& parent, std::string_view local);
  void SetText(XMLNode& node, std::string_view text);
  void AddAttr(XMLNode& node, const XMLAttr& attr);

  TreeArena& arena() { return arena_; }
  // The bytes the tree holds on the heap.
  size_t MemoryUsed() const { return arena_.Reserved(); }

 private:
  friend class TreeReader;

  TreeArena arena_;
  XMLNode top_;
};

// --- Reading ---------------------------------------------------------------

// Reads a whole document. A document with no element (empty, or only white
// space, comments and a declaration) gives a top node without children.
std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> XMLToStruct(
    std::string_view document);
std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> XMLToStruct(Reader& body);

// Reads the document and fills `value` (an output record) from each
// top-level element, stepping first into its first child named `wrapper`
// when it has one ("" for none). A reading error fills nothing; a value that
// does not parse ends the fill with its error, the record keeping what was
// filled before.
zarq::base::Error UnmarshalXML(shape::Record& value, Reader& body, std::string_view wrapper);
zarq::base::Error UnmarshalXML(shape::Record& value, std::string_view document,
                               std::string_view wrapper);

// Fills `value` from an element by the record's tags (the reader behind
// UnmarshalXML, for callers that hold a tree).
zarq::base::Error UnmarshalNode(shape::Record& value, const XMLNode& element);

// Reads `body` up to the end of its first element and hands that element to
// `decode`. An empty body (or one without elements) is success and `decode`
// is not called. Any failure (of reading, of the XML, or of `decode`) is the
// coded error "UnmarshalError", "failed to unmarshal error message", with the
// failure as cause and the bytes read so far.
zarq::base::Error UnmarshalXMLError(
    const std::function<zarq::base::Error(const XMLNode& first)>& decode, Reader& body);

// --- Writing ---------------------------------------------------------------

// The XML token writer: appends to a text.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  // An empty local name is refused: nothing is written (the caller writes
  // the children in the element's place).
  bool StartElement(const XMLName& name, std::span<const XMLAttr> attrs);
  void EndElement(const XMLName& name);
  void CharData(std::string_view text);
  // The first error of the tokens written so far (text XML cannot carry).
  zarq::base::Error Flush() const { return err_; }

 private:
  void Escape(std::string_view text);

  std::string& out_;
  zarq::base::Error err_;
};

// Writes `node` and everything below it. `sorted` orders attributes (by
// namespace, local name, value) and children (groups in byte order of their
// local names); otherwise children are written in order of addition.
zarq::base::Error StructToXML(Encoder& encoder, const XMLNode& node, bool sorted);

// Builds the tree of the input record `params` and writes its first
// top-level element. A record without body members writes nothing.
zarq::base::Error BuildXML(const shape::Record& params, Encoder& encoder, bool sorted);
// The tree BuildXML writes.
std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> BuildTree(
    const shape::Record& params);

}  // namespace zarq::protocol::xml::xmlutil
