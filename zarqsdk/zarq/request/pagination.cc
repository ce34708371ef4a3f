/*
 * Each round builds a request, writes the tokens kept from the page before into its input, sends
 * it and reads the following tokens from its output. An empty next_tokens_ after the first send
 * ends the paging, so a missing paginator, a truncation flag that is not true and an answer
 * without usable tokens all come back as an empty optional. The tokens move on only after a
 * successful send.
 */
#include "zarqsdk/zarq/request/pagination.h"

#include "zarqsdk/zarq/shape/shape.h"

namespace zarq::request {
namespace {

// The first value at `path` in `record`, or none.
std::optional<zarqutil::PathValue> FirstValue(const shape::Record& record,
                                              const std::string& path) {
  auto values = zarqutil::ValuesAtPath(record, path);
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

// Compares by position: two absent tokens are equal, an absent and a present one are not.
bool SameTokens(const PageTokens& a, const PageTokens& b) {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i) {
    const shape::ConstValue x = a.values[i], y = b.values[i];
    if (!x.IsValid() || !y.IsValid()) {
      if (x.IsValid() != y.IsValid()) return false;
      continue;
    }
    if (!zarqutil::DeepEqual(x, y)) return false;
  }
  return true;
}

}  // namespace

std::optional<PageTokens> nextPageTokens(const Request& r) {
  const auto& pager = r.Operation.Paginator;
  const shape::Record* out = r.Data.record();
  if (!pager || out == nullptr) return std::nullopt;
  if (!pager->TruncationToken.empty()) {
    auto v = FirstValue(*out, pager->TruncationToken);
    if (!v) return std::nullopt;
    const shape::ConstValue flag = *v;
    if (!flag.IsValid() || flag.kind() != shape::Kind::kBool) return std::nullopt;
    if (!shape::AsBool(flag).value_or(false)) return std::nullopt;
  }
  PageTokens tokens;
  bool any = false;
  for (const std::string& path : pager->OutputTokens) {
    auto v = FirstValue(*out, path);
    if (!v || !v->IsSet()) {
      // The blank entry holds the place, because Next pairs output and input tokens by index.
      tokens.values.emplace_back();
      continue;
    }
    const shape::ConstValue value = *v;
    if (value.kind() == shape::Kind::kString && shape::AsString(value)->empty()) {
      tokens.values.emplace_back();
      continue;
    }
    tokens.values.push_back(*v);
    any = true;
  }
  if (!any) return std::nullopt;
  return tokens;
}

bool Pagination::HasNextPage() const {
  if (!started_) return true;
  if (!next_tokens_) return false;
  // When the first two pages both answer "same", the lists are equal after the second, so paging
  // ends at two pages.
  if (StopOnRepeatedToken && prev_tokens_ && SameTokens(*prev_tokens_, *next_tokens_)) return false;
  return true;
}

bool Pagination::Next() {
  if (!HasNextPage()) return false;
  auto made = NewRequest ? NewRequest() : std::unexpected(zarq::base::NewError("no request maker"));
  if (!made) {
    err_ = made.error();
    return false;
  }
  std::shared_ptr<Request> r = std::move(*made);
  if (started_ && next_tokens_) {
    shape::Record* in = r->Params.record();
    const auto& pager = r->Operation.Paginator;
    if (in != nullptr && pager) {
      for (size_t i = 0; i < pager->InputTokens.size() && i < next_tokens_->values.size(); ++i) {
        zarqutil::SetValueAtPath(*in, pager->InputTokens[i], next_tokens_->values[i].value());
      }
    }
  }
  // Set before Send, so a first request that fails also ends the paging: it is started and has no
  // next tokens.
  started_ = true;
  if (zarq::base::Error err = r->Send()) {
    err_ = std::move(err);
    return false;
  }
  prev_tokens_ = std::move(next_tokens_);
  next_tokens_ = nextPageTokens(*r);
  // Holding the request keeps the output record alive, on which the token values depend.
  if (next_tokens_) next_tokens_->owner = r;
  cur_page_ = r->Data;
  return true;
}

}  // namespace zarq::request
