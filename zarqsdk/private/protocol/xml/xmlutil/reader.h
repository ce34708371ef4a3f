// The tree readers behind XMLToStruct (internal to the package): the
// streaming reader on expat, and the scanner that reads the common
// documents whole and faster.
//
// A document in memory is read by the scanner (scan.cc) when it keeps to
// what services send: UTF-8, an optional XML declaration of version 1.0 and
// UTF-8 (or no encoding), elements with ASCII names and attributes, text and
// attribute values of valid UTF-8 without control characters or carriage
// returns, the five predefined entities and character references, white
// space outside the root element. At anything else (a comment, a processing
// instruction, a CDATA section, a document type, a byte order mark, an
// unknown reference, a duplicate attribute, a mismatched tag, a nesting
// beyond the bound, content after the root, a cut document, ...) the
// scanner gives up and expat reads the whole document again, so every error
// text and place comes from expat. What the scanner accepts expat accepts,
// with the same tree; the fuzz target checks both.
//
// Thread-safety: one reader per document, used by one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zarqsdk/private/protocol/xml/xmlutil/builder.h"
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

  // Parses the next piece of the document with expat; `final` marks its
  // end.
  zarq::base::Error Feed(std::string_view chunk, bool final);
  // Reads `body` to its end and parses it; with `first_element_only` only
  // up to the end of the first element, parsed as it arrives. `copy`, when
  // given, receives every byte read. A whole body of at most 1 MiB read
  // without either goes to the scanner first.
  zarq::base::Error ReadFrom(Reader& body, std::string* copy);
  // True once the first element ended (first_element_only).
  bool Done() const;
  // The tree read so far.
  std::unique_ptr<XMLDocument> Take();

  struct Impl;

  // Elements open at once beyond this many fail the read.
  static constexpr size_t kMaxDepth = TreeBuilder::kMaxDepth;

 private:
  friend struct Impl;

  // Makes expat's parser and the tree it builds, the first time they are
  // needed.
  void EnsureParser();
  zarq::base::Error Status(int status, bool final);
  // Reads and parses `body` as it arrives, piece by piece.
  zarq::base::Error ReadPieces(Reader& body, std::string* copy);

  std::unique_ptr<Impl> impl_;
};

// The scanner's tree of a whole document, or null where the document is
// not one it reads (expat then reads it: XMLToStruct does both).
std::unique_ptr<XMLDocument> ScanDocument(std::string_view document);

// For the tests and the fuzz target, which compare the two readers: the
// tree expat reads of a whole document, never the scanner's, and the
// number of documents the scanner has read whole in this process.
std::expected<std::unique_ptr<XMLDocument>, zarq::base::Error> ReadWithExpat(
    std::string_view document);
uint64_t ScannedDocuments();

}  // namespace zarq::protocol::xml::xmlutil
