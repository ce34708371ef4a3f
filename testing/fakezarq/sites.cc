// The operations (telemetry) service and the upgrade site.
#include <nlohmann/json.hpp>

#include "testing/fakezarq/internal.h"

namespace fakezarq {

// Answers two small HTTP services from an exchange whose operation name has already been worked
// out. The telemetry handler refuses an unknown operation, a wrong method and a non-JSON body, in
// that order, and appends only what passes all three to state.operations. The upgrade handler
// reads its manifest and files from the same State. Each takes state.mu itself, just around its
// use of the shared members.
Reply HandleOperations(State& state, const Exchange& ex) {
  const RawRequest& req = ex.req;
  if (ex.operation.empty()) {
    return ErrorReply(Service::kOperations, 404, "UnknownOperationException",
                      "no operation at " + req.path, ex.request_id);
  }
  if (req.method != "POST") {
    return ErrorReply(Service::kOperations, 405, "MethodNotAllowed", "only POST is served",
                      ex.request_id);
  }
  // accept() checks syntax without throwing, so a bare `3` passes as well as an object, while an
  // empty body is refused.
  if (!nlohmann::json::accept(req.body)) {
    return ErrorReply(Service::kOperations, 400, "SerializationException",
                      "the body is not a JSON document", ex.request_id);
  }
  {
    std::lock_guard lock(state.mu);
    state.operations.push_back(
        OperationsMessage{ex.operation, req.path, ex.sig.service, ex.sig.region, req.body});
  }
  Reply r;
  r.content_type = "application/json";
  r.body = "{}";
  r.Set("X-Qvon-Requestid", ex.request_id);
  return r;
}

Reply HandleUpgrade(State& state, const Exchange& ex) {
  const RawRequest& req = ex.req;
  Reply r;
  r.content_type = "text/plain";
  if (req.method != "GET" && req.method != "HEAD") {
    r.status = 405;
    r.body = "Method Not Allowed";
    return r;
  }
  if (ex.operation == "GetManifest") {
    r.content_type = "application/json";
    std::lock_guard lock(state.mu);
    r.body = state.upgrade_manifest.empty()
                 ? R"({"1.2": {"PackageVer": "1.34", "SchemaVer": "1.0", "UnhealthyVers": [], )"
                   R"("OverrideMsg": ""}})"
                 : state.upgrade_manifest;
    return r;
  }
  if (ex.operation == "GetFile") {
    std::lock_guard lock(state.mu);
    // The match is exact on the request path, and the body is copied while the lock is held.
    auto it = state.upgrade_files.find(req.path);
    if (it == state.upgrade_files.end()) {
      r.status = 404;
      r.body = "Not Found";
    } else {
      r.content_type = "application/octet-stream";
      r.body = it->second;
    }
    return r;
  }
  // An operation that is neither of the two above, the empty name included, gets a plain 200.
  r.body = "OK";
  return r;
}

}  // namespace fakezarq
