// The object store's request failure: the pipeline's request failure plus the
// host id the service put in the reply header "X-Qvo-Id-2".
//
// Thread-safety: immutable, shareable between threads.
#pragma once

#include <memory>
#include <string>

#include "zarqsdk/zarq/zarqerr/zarqerr.h"

namespace zarq::internal::kvarnshared::kvarnerr {

class RequestFailure : public virtual zarqerr::RequestFailure {
 public:
  virtual std::string HostID() const = 0;
};

// Wraps `failure` (never null) with the host id. Code, message, cause,
// status and request id are those of `failure`; the text adds the host id
// to the status line.
std::shared_ptr<const RequestFailure> NewRequestFailure(
    std::shared_ptr<const zarqerr::RequestFailure> failure, std::string host_id);

}  // namespace zarq::internal::kvarnshared::kvarnerr
