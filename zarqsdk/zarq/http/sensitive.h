// Which header values the SDK's debug texts mask (the request and answer
// dumps, the signer's debug text): the headers whose values are secrets
// whatever the service, and the headers that service models mark
// `sensitive`.
//
// The generated records of a model add the model's names to the set when the
// process starts: their header (`records.h`) adds them while the translation
// units that include it are initialised, before main runs or while the
// shared library that holds them is loaded. So the set is complete before
// the first request whatever clients the process goes on to make, and in
// whatever order. (A request sent from a static initialiser sees the models
// that its own unit includes and those of the units initialised before it.)
// A name is a whole header name or, for a member that maps headers of a
// prefix, that prefix. The set keeps copies of the names: a module that is
// unloaded leaves its names behind, never a dangling one.
//
// Thread-safety: AddSensitiveHeaders may run on any thread (it takes a lock
// of its own); the lookups take none, copy nothing and see each name whole
// or not at all.
#pragma once

#include <span>
#include <string_view>

namespace zarq::http {

// A header that a model marks sensitive: its name, in any letter case, or
// with `prefix` the prefix of the names of a map of headers.
struct SensitiveHeader {
  std::string_view name;
  bool prefix = false;

  // True when `header` (any letter case) is this header or, for a prefix,
  // begins with it.
  bool Matches(std::string_view header) const;
};

// Adds headers to the set; the set only grows and keeps each name once.
// Returns true, so that it can initialise a constant.
bool AddSensitiveHeaders(std::span<const SensitiveHeader> headers);

// True when `name` (any letter case) is a header of the set or begins with
// one of its prefixes.
bool IsSensitiveHeader(std::string_view name);

// True for headers whose values are secrets whatever the service:
// authorization, cookies, security and metadata tokens, customer keys, KMS
// key ids, and any header named a secret or, among "X-Qvo-" headers, a
// token. `canonical_key` is in canonical form (CanonicalHeaderKey).
bool IsSecretHeader(std::string_view canonical_key);

// What every debug text masks: a secret or a sensitive header (any letter
// case).
bool IsMaskedHeader(std::string_view name);

}  // namespace zarq::http
