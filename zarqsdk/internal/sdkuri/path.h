// URL path joining that keeps a trailing slash.
#pragma once

#include <string>
#include <vector>

namespace zarq::internal::sdkuri {

// Joins the non-empty parts with "/", cleans the result lexically and keeps
// a trailing "/" of the last part.
std::string PathJoin(const std::vector<std::string>& parts);

// Lexical clean of a slash-separated path ("." and ".." resolved, runs of
// slashes folded; "." for a path that cleans to nothing).
std::string CleanPath(const std::string& path);

}  // namespace zarq::internal::sdkuri
