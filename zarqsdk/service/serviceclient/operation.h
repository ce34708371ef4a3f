// The shapes the generated service clients are written in: one row per
// operation (OperationDescriptor, with its paging), one per waiter
// (WaiterSpec), and what the operation families return (RequestAndOutput,
// OutputAndError, PageFn). Light on purpose: the interface packages
// (kvarniface, ivrixiface, ssoiface) include it, the clients include
// serviceclient.h.
//
// Thread-safety: constants and value types only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/request/waiter.h"

namespace zarq::service::serviceclient {

// What an XRequest method returns: the request, not yet sent, and the
// output record that Send fills.
template <class Out>
using RequestAndOutput = std::pair<std::shared_ptr<request::Request>, std::shared_ptr<Out>>;
// What X and XWithContext return: the output record (`value`, filled as far
// as decoding went, also on failure) and the error (`err`, null on success).
template <class Out>
using OutputAndError = zarq::base::WithError<std::shared_ptr<Out>>;
// The page function of XPages: one page and whether it is the last; false
// stops the paging.
template <class Out>
using PageFn = std::function<bool(std::shared_ptr<Out> page, bool last)>;

// The paging of an operation: up to two input and output tokens (unused
// slots are null), the limit and the truncation token ("" for none).
struct PagingSpec {
  const char* InputTokens[2];
  const char* OutputTokens[2];
  const char* LimitToken;
  const char* TruncationToken;
};

// One row of a client's operations table.
struct OperationDescriptor {
  // Edits of the operation's requests. The first four are carried out by
  // ClientBase for every service; the others by the service's own
  // RequestHooks::Edit.
  enum Edit : uint16_t {
    kDeprecated = 1 << 0,              // a deprecation line for every request built
    kContentMD5 = 1 << 1,              // "contentMd5Handler" at the back of Build
    kUnsigned = 1 << 2,                // the request's credentials become UnsignedCredentials
    kDiscardBody = 1 << 3,             // the reply body is read and dropped, not decoded
    kWriteGetObjectResponse = 1 << 4,  // Kvarn: unsigned payload, host prefix, host check
    kEventStream = 1 << 5,             // Kvarn: the answer is a stream of events
  };
  const char* Name;
  const char* HTTPMethod;
  const char* HTTPPath;
  unsigned Edits;
  const PagingSpec* Paging;
};

// One waiter: its name, attempts, the constant pause and the acceptors.
struct WaiterSpec {
  const char* Name;
  int MaxAttempts;
  int DelaySeconds;
  std::vector<request::WaiterAcceptor> Acceptors;
};

}  // namespace zarq::service::serviceclient
