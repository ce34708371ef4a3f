// Decoding an endpoint model from a JSON document.
//
// The document is an object whose "partitions" member lists partition
// objects with the keys of the model records: "partition",
// "partitionName", "dnsSuffix", "regionRegex", "defaults", "regions"
// ({"id": {"description": ...}}) and "services" ({"id": {"partitionEndpoint",
// "isRegionalized", "defaults", "endpoints"}}). A "defaults" object, and each
// region's object under "endpoints", holds the endpoint keys ("hostname",
// "protocols", "credentialScope", "dnsSuffix", "signatureVersions",
// "sslCommonName", "deprecated") and an optional "variants" list whose
// objects add "tags" ("fips", "dualstack", in any case).
//
// Thread-safety: pure functions; the decoded model is immutable.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/zarq/endpoints/endpoints.h"
#include "zarqsdk/zarq/endpoints/model.h"

namespace zarq::endpoints {

// The resolver over the model of a document; it owns all its storage. A
// "regionRegex" that is not a JSON string fails with "unable to strip quotes
// from regex, %v", one that does not compile with "unable to unmarshal region
// regex, %v".
std::expected<std::shared_ptr<partitions>, zarq::base::Error> DecodeModel(
    std::string_view document);

// 1, t, T, true, TRUE, True give true; 0, f, F, false, FALSE, False give
// false; anything else (a JSON string included) is a syntax error.
std::expected<boxedBool, zarq::base::Error> DecodeBoxedBool(const zarq::base::json::Value& v);

}  // namespace zarq::endpoints
