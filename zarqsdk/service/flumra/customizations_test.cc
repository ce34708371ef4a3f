// The data-stream request customization.
#include "zarqsdk/service/flumra/customizations.h"

#include <gtest/gtest.h>

namespace zarq::service::flumra {
namespace {

// Keeps list order and duplicates, so a name that was added twice is counted twice.
std::vector<std::string> Names(const request::HandlerList& l) {
  std::vector<std::string> out;
  for (const auto& h : l.entries()) out.push_back(h.Name);
  return out;
}

TEST(FlumraCustomization, GetRecordsReadsWithATimeoutAndEveryOperationRetriesLimits) {
  for (const char* op : {"GetRecords", "PutRecord"}) {
    SCOPED_TRACE(op);
    request::Request r;
    r.Operation.Name = op;
    // An empty handler under the name that the timeout option uses. The count of one below shows
    // that GetRecords does not end up with a second one beside it.
    r.Handlers.Send.PushBackNamed({"ResponseTimeoutHandler", [](request::Request&) {}});
    initRequest()(r);
    const bool timed = std::string(op) == "GetRecords";
    auto send = Names(r.Handlers.Send);
    EXPECT_EQ(std::count(send.begin(), send.end(), "ResponseTimeoutHandler"), 1);
    // Both lists start empty, so the one handler in each comes from the timeout option, and
    // PutRecord stays at 0.
    EXPECT_EQ(r.Handlers.Unmarshal.Len(), timed ? 1 : 0);
    EXPECT_EQ(r.Handlers.UnmarshalError.Len(), timed ? 1 : 0);
    EXPECT_EQ(r.RetryErrorCodes, std::vector<std::string>{"LimitExceededException"});
  }
}

}  // namespace
}  // namespace zarq::service::flumra
