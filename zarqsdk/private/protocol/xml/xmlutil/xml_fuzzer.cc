// libFuzzer target of the XML reader (built only by scripts/fuzz, with
// clang): the tree readers, the filling of records from a tree and the
// reading of an error body's first element.
//
// Beyond the sanitizers it checks what must hold for any input: every
// name, text and attribute of a tree read lies inside the tree's own
// memory (the walk touches each byte, so a stale view is a sanitizer
// report), no element is deeper than the reader's bound, and filling
// records ends with an error or none. Expat is the oracle of the scanner:
// a document the scanner reads, expat must read too, into an equal tree;
// and whatever the scanner does, a read (from memory or from a reader)
// ends as expat's read of the document, with its tree or its error text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/private/protocol/xml/xmlutil/reader.h"
#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/private/protocol/xml/xmlutil/tree_testing.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/io.h"

namespace {

namespace xmlutil = zarq::protocol::xml::xmlutil;
namespace testdata = zarq::protocol::xml::xmlutil::testdata;

void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::abort();
  }
}

using ReadResult = std::expected<std::unique_ptr<xmlutil::XMLDocument>, zarq::base::Error>;

// A read that must end as expat's read of the same document.
void CheckAsExpat(const ReadResult& got, const ReadResult& expat, const char* what) {
  Check(got.has_value() == expat.has_value(), what, "one read fails and the other not");
  if (expat) {
    Check(xmlutil::TreeDifference((*expat)->top(), (*got)->top()).empty(), what,
          xmlutil::TreeDifference((*expat)->top(), (*got)->top()));
  } else {
    Check(zarq::base::ErrorText(got.error()) == zarq::base::ErrorText(expat.error()), what,
          zarq::base::ErrorText(got.error()) + " against " + zarq::base::ErrorText(expat.error()));
  }
}

// The scanner against expat, and both ways of reading against expat's.
void CheckReaders(std::string_view bytes) {
  const ReadResult expat = xmlutil::ReadWithExpat(bytes);
  if (std::unique_ptr<xmlutil::XMLDocument> scanned = xmlutil::ScanDocument(bytes)) {
    Check(expat.has_value(), "expat reads what the scanner reads",
          expat ? "" : zarq::base::ErrorText(expat.error()));
    Check(xmlutil::TreeDifference((*expat)->top(), scanned->top()).empty(),
          "the scanner's tree is expat's",
          xmlutil::TreeDifference((*expat)->top(), scanned->top()));
  }
  CheckAsExpat(xmlutil::XMLToStruct(bytes), expat, "a read from memory ends as expat's");
  zarq::BytesReader body{std::string(bytes)};
  CheckAsExpat(xmlutil::XMLToStruct(body), expat, "a read from a reader ends as expat's");
}

// Reads every byte a view points at.
size_t Touch(std::string_view s) {
  size_t sum = 0;
  for (char c : s) sum += static_cast<unsigned char>(c);
  return sum;
}

void WalkTree(const xmlutil::XMLNode& top) {
  struct At {
    const xmlutil::XMLNode* node;
    size_t depth;
  };
  std::vector<At> pending{{&top, 0}};
  size_t sum = 0;
  while (!pending.empty()) {
    const At at = pending.back();
    pending.pop_back();
    Check(at.depth <= 10'001, "depth within the reader's bound");
    const xmlutil::XMLNode& n = *at.node;
    sum += Touch(n.Name.Space) + Touch(n.Name.Local) + Touch(n.Text);
    for (const xmlutil::XMLAttr& a : n.Attr()) {
      sum += Touch(a.Name.Space) + Touch(a.Name.Local) + Touch(a.Value);
    }
    for (const xmlutil::XMLNode* c : n.Children()) {
      Check(c->parent == &n, "a child's parent is the node holding it");
      pending.push_back({c, at.depth + 1});
    }
  }
  volatile size_t keep = sum;
  (void)keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckReaders(bytes);
  if (auto doc = xmlutil::XMLToStruct(bytes)) {
    WalkTree((*doc)->top());
  } else {
    Check(doc.error() != nullptr, "a failed read has an error");
  }
  testdata::EverythingOutput everything;
  (void)xmlutil::UnmarshalXML(everything, bytes, "");
  testdata::ListObjectsOutput listing;
  (void)xmlutil::UnmarshalXML(listing, bytes, "");
  testdata::WrappedOutput wrapped;
  (void)xmlutil::UnmarshalXML(wrapped, bytes, "WrappedResult");
  zarq::BytesReader body{std::string(bytes)};
  (void)xmlutil::UnmarshalXMLError(
      [](const xmlutil::XMLNode& first) -> zarq::base::Error {
        WalkTree(first);
        return nullptr;
      },
      body);
  return 0;
}
