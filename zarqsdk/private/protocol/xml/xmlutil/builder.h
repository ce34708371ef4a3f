// The tree of a document made from its parts in the order a reader meets
// them (internal to the package): expat's handlers (reader.cc) and the
// scanner of the common documents (scan.cc) both build through it, so a
// document either of them reads gives the same nodes, names, namespaces,
// attributes and texts.
//
// Thread-safety: one builder per document, used by one thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {

// Whether two texts are equal; those of at most 16 bytes (most names) are
// compared inline, a word or two at a time.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return load(x, uint64_t{}) == load(y, uint64_t{}) &&
           load(x + n - 8, uint64_t{}) == load(y + n - 8, uint64_t{});
  }
  if (n >= 4) {
    return load(x, uint32_t{}) == load(y, uint32_t{}) &&
           load(x + n - 4, uint32_t{}) == load(y + n - 4, uint32_t{});
  }
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// A stack of plain values with the push inlined: the reader's scratch
// stacks take a push and a pop for each element.
template <class T>
class ScratchStack {
 public:
  void push_back(const T& v) {
    if (size_ == capacity_) [[unlikely]]
      Grow();
    items_[size_++] = v;
  }
  T& back() { return items_[size_ - 1]; }
  const T& back() const { return items_[size_ - 1]; }
  T& operator[](size_t i) { return items_[i]; }
  void pop_back() { --size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops the values above the first n.
  void truncate(size_t n) { size_ = n; }
  const T* data() const { return items_.data(); }

 private:
  [[gnu::noinline]] void Grow() {
    items_.resize(items_.empty() ? 64 : items_.size() * 2);
    capacity_ = items_.size();
  }

  std::vector<T> items_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class TreeBuilder {
 public:
  // Elements open at once beyond this many are refused.
  static constexpr size_t kMaxDepth = 10000;

  TreeBuilder() : doc_(std::make_unique<XMLDocument>()), arena_(doc_->arena()) {
    stack_.push_back({&doc_->top(), 0, 0});
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  TreeArena& arena() { return arena_; }
  // The elements open now.
  size_t Depth() const { return stack_.size() - 1; }
  // Whether any element was opened.
  bool SawElement() const { return saw_element_; }

  // Opens an element below the innermost open one. `attrs` has size() and
  // name(i), value(i) (views valid for the call), in the order of the start
  // tag. Null, or the syntax error the element is refused with (too deep);
  // a refused element leaves the tree unfinished.
  template <class Attrs>
  [[gnu::always_inline]] const char* Start(std::string_view qname, const Attrs& attrs) {
    FlushText();
    if (stack_.size() > kMaxDepth) return "exceeded max depth";
    if (++elements_ > UINT32_MAX) return "too many elements";
    saw_element_ = true;
    Open open{new (arena_.Allocate(sizeof(XMLNode), alignof(XMLNode))) XMLNode,
              children_.size() + 1, bindings_.size()};
    XMLNode& node = *open.node;
    node.parent = stack_.back().node;
    children_.push_back(&node);
    // Declarations first: they apply to the element's own name and
    // attributes.
    const size_t num_attrs = attrs.size();
    for (size_t i = 0; i < num_attrs; ++i) {
      const std::string_view an = attrs.name(i);
      if (an == "xmlns") {
        bindings_.emplace_back("", arena_.Copy(attrs.value(i)));
        default_namespace_ = bindings_.back().second;
      } else if (an.starts_with("xmlns:")) {
        bindings_.emplace_back(arena_.Copy(an.substr(6)), arena_.Copy(attrs.value(i)));
      }
    }
    Translate(qname, true, node.Name);
    if (num_attrs > 0) {
      if (num_attrs > UINT32_MAX) return "too many attributes";
      auto* out = arena_.AllocateArray<XMLAttr>(std::bit_ceil(num_attrs));
      for (size_t i = 0; i < num_attrs; ++i) {
        new (&out[i]) XMLAttr{{}, arena_.Copy(attrs.value(i))};
        Translate(attrs.name(i), false, out[i].Name);
      }
      node.attrs_ = out;
      node.num_attrs_ = static_cast<uint32_t>(num_attrs);
    }
    stack_.push_back(open);
    return nullptr;
  }

  // Closes the innermost open element.
  [[gnu::always_inline]] void End() {
    FlushText();
    Finish();
  }

  // A piece of a run of character data inside the innermost element: the
  // pieces of one run (those a parser hands over between two marks of
  // markup) are joined, and a new run replaces the element's text.
  //
  // A run goes straight into the arena as the element's Text and grows
  // there in place while nothing else is allocated behind it; a run that
  // cannot grow in place goes on in `text_` and is copied into the arena
  // when it ends. A run replaced by a later one of the same element stays
  // unused in the arena (which bounds that waste by the document's
  // character data).
  [[gnu::always_inline]] void Chars(std::string_view piece) {
    std::string_view& run = stack_.back().node->Text;
    if (!in_text_) {
      in_text_ = true;
      run = arena_.Copy(piece);
    } else if (run_in_text_) {
      text_.append(piece);
    } else if (!arena_.Extend(run, piece)) {
      text_.assign(run).append(piece);
      run_in_text_ = true;
    }
  }

  // A whole run of character data, in the arena already: the innermost
  // element's text from now on.
  [[gnu::always_inline]] void SetRun(std::string_view run) {
    FlushText();
    stack_.back().node->Text = run;
  }

  // A new (empty) run of the innermost element, which replaces its text.
  void StartText() {
    text_.clear();
    run_in_text_ = false;
    stack_.back().node->Text = {};
    in_text_ = true;
  }

  // Markup: the run of character data going on (if any) ends.
  [[gnu::always_inline]] void FlushText() {
    if (run_in_text_) [[unlikely]] {
      stack_.back().node->Text = arena_.Copy(text_);
      text_.clear();
      run_in_text_ = false;
    }
    in_text_ = false;
  }

  // The tree built so far, with the elements still open closed.
  std::unique_ptr<XMLDocument> Take() {
    if (!doc_) return nullptr;
    FlushText();
    while (!stack_.empty()) Finish();
    return std::move(doc_);
  }

 private:
  // An open element: where its children and its namespace bindings begin
  // in the scratch stacks below.
  struct Open {
    XMLNode* node;
    size_t children_mark;
    size_t binding_mark;
  };
  // A qualified name kept once in the arena with its prefix ("" for a plain
  // name, also for one whose colons make no prefix) and local name, both
  // views into that copy.
  struct Name {
    std::string_view qname;
    std::string_view prefix;
    std::string_view local;
  };

  static constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
  // The namespace of `xmlns:PREFIX` declarations in the attribute list.
  static constexpr std::string_view kXMLNSPrefix = "xmlns";

  // "p:local" as prefix and local name; a name with no colon, more than
  // one, or an empty side is all local.
  static std::pair<std::string_view, std::string_view> SplitName(std::string_view qname) {
    const size_t colon = qname.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == qname.size() ||
        qname.find(':', colon + 1) != std::string_view::npos) {
      return {{}, qname};
    }
    return {qname.substr(0, colon), qname.substr(colon + 1)};
  }

  // The entry of `qname` (not empty): names are told apart by their length
  // and their first, middle and last bytes, and compared in full. Most
  // documents repeat a few names, so each is copied once.
  [[gnu::always_inline]] const Name& Intern(std::string_view qname) {
    const size_t hash = qname.size() * 977 + static_cast<unsigned char>(qname.front()) * 31 +
                        static_cast<unsigned char>(qname[qname.size() / 2]) * 7 +
                        static_cast<unsigned char>(qname.back());
    Name& slot = names_[hash % std::size(names_)];
    if (!SameText(slot.qname, qname)) [[unlikely]] {
      slot.qname = arena_.Copy(qname);
      std::tie(slot.prefix, slot.local) = SplitName(slot.qname);
    }
    return slot;
  }

  std::string_view Lookup(std::string_view prefix, bool* found) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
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
  [[gnu::always_inline]] void Translate(std::string_view qname, bool element, XMLName& out) {
    const Name& name = Intern(qname);
    out.Local = name.local;
    if (name.prefix.empty()) {
      out.Space = element && name.local != "xmlns" ? default_namespace_ : std::string_view{};
      return;
    }
    if (name.prefix == "xmlns") {
      out.Space = kXMLNSPrefix;
    } else if (name.prefix == "xml") {
      out.Space = kXMLNamespace;
    } else {
      bool found = false;
      const std::string_view uri = Lookup(name.prefix, &found);
      out.Space = found ? uri : name.prefix;
    }
  }

  // Gives the innermost open element its children and closes it.
  [[gnu::always_inline]] void Finish() {
    const Open& open = stack_.back();
    if (const size_t n = children_.size() - open.children_mark; n > 0) {
      auto** array = arena_.AllocateArray<XMLNode*>(std::bit_ceil(n));
      std::copy_n(children_.data() + open.children_mark, n, array);
      open.node->children_ = array;
      open.node->num_children_ = static_cast<uint32_t>(n);
      children_.truncate(open.children_mark);
    }
    if (bindings_.size() > open.binding_mark) {
      bindings_.resize(open.binding_mark);
      bool found = false;
      default_namespace_ = Lookup("", &found);
    }
    stack_.pop_back();
  }

  std::unique_ptr<XMLDocument> doc_;
  TreeArena& arena_;
  ScratchStack<Open> stack_;
  // The children of the open elements, innermost last; an element's are
  // moved into one array of the arena when it ends.
  ScratchStack<XMLNode*> children_;
  // The run of character data going on, when it outgrew its place in the
  // arena (see Chars).
  std::string text_;
  bool in_text_ = false;
  bool run_in_text_ = false;
  bool saw_element_ = false;
  // Namespace bindings in scope (prefix, URI), innermost last, and the
  // URI bound to no prefix among them.
  std::vector<std::pair<std::string_view, std::string_view>> bindings_;
  std::string_view default_namespace_;
  // Qualified names met so far, by a hash of their text.
  Name names_[256];
  size_t elements_ = 0;
};

}  // namespace zarq::protocol::xml::xmlutil
