// Paging through a paged operation: Pagination builds one request per page,
// fills its input tokens from the previous page's output tokens and stops
// when the answer carries no further token (or says it is not truncated).
//
// Tokens are member paths evaluated by zarqutil::ValuesAtPath on the output
// record and written with zarqutil::SetValueAtPath into the next input; the
// paths come from the operation's Paginator.
//
// Thread-safety: a Pagination runs on its caller's thread and is not shared.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/zarqutil/zarqutil.h"

namespace zarq::request {

// The tokens of one page: one entry per output token; an entry without a
// value stands for a token the answer lacked. They stay valid while
// `owner` (the page's output record) lives.
struct PageTokens {
  std::vector<zarqutil::PathValue> values;
  std::shared_ptr<void> owner;
};

// The next-token list of a completed request, or none at the last page
// (also when the operation has no paginator).
std::optional<PageTokens> nextPageTokens(const Request& r);

class Pagination {
 public:
  // Builds the request of one page; called once per page.
  std::function<std::expected<std::shared_ptr<Request>, zarq::base::Error>()> NewRequest;
  // Ends the paging when a page repeats the previous page's tokens.
  bool StopOnRepeatedToken = false;

  // Whether Next would fetch another page.
  bool HasNextPage() const;
  // Fetches the next page: true when one was fetched, false at the end or
  // on error (see Err).
  bool Next();
  // The output record of the last page fetched.
  AnyRecord Page() const { return cur_page_; }
  // What ended the iteration; null at a normal end.
  zarq::base::Error Err() const { return err_; }

 private:
  bool started_ = false;
  std::optional<PageTokens> prev_tokens_;
  std::optional<PageTokens> next_tokens_;
  zarq::base::Error err_;
  AnyRecord cur_page_;
};

}  // namespace zarq::request
