// Object keys of the uploads.
//
// A key is a name in the object store, not a path of this machine: its
// elements are joined with "/" whatever the platform's separator, and the
// file-system path helpers (which join with "\" on Windows) never make one.
//
//   ObjectKey("runs/", {"iis-shop-1a2b", "ContainerFiles.zip"})
//       == "runs/iis-shop-1a2b/ContainerFiles.zip"
//
// Thread-safety: a pure function.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace baxtrel::zarqutils::kvarn {

// The key of `parts` under `prefix`. The parts are joined with "/" and
// cleaned lexically: runs of "/" become one, "." elements are dropped, ".."
// removes the element before it (after a leading "/" it is dropped, at the
// start of a relative key it stays), and no "/" trails. The prefix is then
// put in front of that by the same rule; an empty prefix adds nothing, and
// a leading "/" of the prefix stays. Empty parts add nothing.
std::string ObjectKey(std::string_view prefix, std::initializer_list<std::string_view> parts);

}  // namespace baxtrel::zarqutils::kvarn
