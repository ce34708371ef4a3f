// libFuzzer target of the JSON readers (built only by scripts/fuzz, with
// clang): the document reader of base/json and the body codec that walks
// record descriptors over its tree.
//
// Beyond the sanitizers it checks what must hold for any input: a failure
// is a SyntaxError at an offset within the input; a document read is
// written back as text that reads again to the same document; and reading
// into records (exact and case-insensitive) ends with an error or none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarqsdk/base/json/json.h"
#include "zarqsdk/private/protocol/json/jsonutil/jsonutil.h"
#include "zarqsdk/private/protocol/json/testdata/records.h"

namespace {

namespace json = zarq::base::json;
namespace jsonutil = zarq::protocol::json::jsonutil;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void CheckDocument(std::string_view bytes, bool whole) {
  auto doc = whole ? json::Parse(bytes) : json::ParseFirst(bytes);
  if (!doc) {
    auto se = zarq::base::As<json::SyntaxError>(doc.error());
    Check(se != nullptr, "failure is a SyntaxError");
    Check(se->offset() <= bytes.size(), "offset within the input");
    Check(!se->Error().empty(), "error has a text");
    return;
  }
  const std::string text = json::Write(*doc);
  auto again = json::Parse(text);
  Check(again.has_value(), "written text reads again");
  Check(*again == *doc, "written text reads to the same document");
  Check(json::Write(*again, {.indent = "\t"}).size() >= text.size(), "indented text is no shorter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckDocument(bytes, true);
  CheckDocument(bytes, false);
  for (bool fold : {false, true}) {
    zarq::protocol::json::testdata::PutThingOutput thing;
    (void)jsonutil::UnmarshalJSONText(thing, bytes, fold);
    zarq::protocol::json::testdata::ListThingsOutput list;
    (void)jsonutil::UnmarshalJSONText(list, bytes, fold);
  }
  return 0;
}
