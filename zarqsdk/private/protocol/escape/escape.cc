/*
 * Both functions differ only in where the output goes; the choice of byte set decides whether "/"
 * is kept.
 */
#include "zarqsdk/private/protocol/escape/escape.h"

#include "zarqsdk/base/encoding/percent.h"

namespace zarq::protocol::escape {
namespace {

using zarq::base::encoding::ByteSet;
using zarq::base::encoding::kUnreserved;

constexpr ByteSet kUnreservedAndSlash = zarq::base::encoding::WithBytes(kUnreserved, "/");

}  // namespace

void AppendEscapedPath(std::string& out, std::string_view path, bool encode_sep) {
  zarq::base::encoding::AppendPercentEscaped(out, path,
                                             encode_sep ? kUnreserved : kUnreservedAndSlash);
}

std::string EscapePath(std::string_view path, bool encode_sep) {
  std::string out;
  // Room for a quarter more: 100 bytes reserve 125, enough for 12 escapes, which add two bytes
  // each.
  out.reserve(path.size() + path.size() / 4);
  AppendEscapedPath(out, path, encode_sep);
  return out;
}

}  // namespace zarq::protocol::escape
