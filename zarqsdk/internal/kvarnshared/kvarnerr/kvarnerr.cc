/*
 * Adds a host id to an existing request failure by wrapping it. The wrapper holds the original
 * through a shared pointer and forwards its questions to it, answering only the host id, the type
 * name and the full text itself.
 */
#include "zarqsdk/internal/kvarnshared/kvarnerr/kvarnerr.h"

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::internal::kvarnshared::kvarnerr {
namespace {

class requestFailure final : public RequestFailure {
 public:
  requestFailure(std::shared_ptr<const zarqerr::RequestFailure> f, std::string host_id)
      : failure_(std::move(f)), host_id_(std::move(host_id)) {}

  std::string Code() const override { return failure_->Code(); }
  std::string Message() const override { return failure_->Message(); }
  zarq::base::Error OrigErr() const override { return failure_->OrigErr(); }
  int StatusCode() const override { return failure_->StatusCode(); }
  std::string RequestID() const override { return failure_->RequestID(); }
  std::string HostID() const override { return host_id_; }
  // Rebuilds the text from the parts, because the wrapped failure's own text has no place for the
  // host id. Status 404, request id "R" and host id "H" give "status code: 404, request id: R,
  // host id: H" as the extra part.
  std::string Error() const override {
    const std::string extra = zarq::base::Sprintf("status code: %d, request id: %s, host id: %s",
                                                  StatusCode(), RequestID(), host_id_);
    return zarqerr::SprintError(Code(), Message(), extra, OrigErr());
  }
  std::string TypeName() const override { return "*kvarn.requestFailure"; }

 private:
  // Must not be null: the forwarding methods dereference it without a check.
  std::shared_ptr<const zarqerr::RequestFailure> failure_;
  std::string host_id_;
};

}  // namespace

std::shared_ptr<const RequestFailure> NewRequestFailure(
    std::shared_ptr<const zarqerr::RequestFailure> failure, std::string host_id) {
  return std::make_shared<requestFailure>(std::move(failure), std::move(host_id));
}

}  // namespace zarq::internal::kvarnshared::kvarnerr
