// libFuzzer target of the XML reader (built only by scripts/fuzz, with
// clang): the tree reader, the filling of records from it and the reading
// of an error body's first element.
//
// Beyond the sanitizers it checks what must hold for any input: every
// name, text and attribute of a tree read lies inside the tree's own
// memory (the walk touches each byte, so a stale view is a sanitizer
// report), no element is deeper than the reader's bound, and filling
// records ends with an error or none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zarqsdk/private/protocol/xml/xmlutil/testdata/records.h"
#include "zarqsdk/private/protocol/xml/xmlutil/xmlutil.h"
#include "zarqsdk/zarq/io.h"

namespace {

namespace xmlutil = zarq::protocol::xml::xmlutil;
namespace testdata = zarq::protocol::xml::xmlutil::testdata;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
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
