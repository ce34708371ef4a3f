// The streaming tree reader behind XMLToStruct (internal to the package).
//
// Thread-safety: one reader per document, used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"

namespace zarq::protocol::xml::xmlutil {

class TreeReader {
 public:
  // With `first_element_only` reading stops after the first top-level
  // element ends (what follows it is never looked at).
  explicit TreeReader(bool first_element_only);
  ~TreeReader();
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;

  // Parses the next piece of the document; `final` marks its end.
  zarq::base::Error Feed(std::string_view chunk, bool final);
  // Reads `body` to its end and parses it; with `first_element_only` only
  // up to the end of the first element, parsed as it arrives. `copy`, when
  // given, receives every byte read.
  zarq::base::Error ReadFrom(Reader& body, std::string* copy);
  // True once the first element ended (first_element_only).
  bool Done() const;
  // The tree read so far.
  std::unique_ptr<XMLDocument> Take();

  struct Impl;

  // Elements open at once beyond this many fail the read.
  static constexpr size_t kMaxDepth = 10000;

 private:
  friend struct Impl;
  static void SetChildren(XMLNode& node, XMLNode** children, uint32_t n) {
    node.children_ = children;
    node.num_children_ = n;
  }
  static void SetAttrs(XMLNode& node, XMLAttr* attrs, uint32_t n) {
    node.attrs_ = attrs;
    node.num_attrs_ = n;
  }

  zarq::base::Error Status(int status, bool final);
  // Reads and parses `body` as it arrives, piece by piece.
  zarq::base::Error ReadPieces(Reader& body, std::string* copy);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zarq::protocol::xml::xmlutil
