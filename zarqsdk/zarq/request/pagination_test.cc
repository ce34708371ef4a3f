// The paging driver over requests whose answers a script gives: tokens
// carried from page to page, truncation, empty and repeated tokens.
#include "zarqsdk/zarq/request/pagination.h"

#include <gtest/gtest.h>

#include "zarqsdk/zarq/zarqutil/testdata/records.h"

namespace zarq::request {
namespace {

using zarqutil::testdata::Child;
using zarqutil::testdata::Sample;

// One answer: the next token, the truncation flag, the keys listed.
struct Page {
  std::optional<std::string> next;
  std::optional<bool> truncated;
  std::vector<std::string> keys;
};

struct Script {
  std::vector<Page> pages;
  std::vector<std::optional<std::string>> sent;  // the input token of each request
  std::vector<std::optional<std::string>> sent_second;
};

Pagination MakePagination(Script& s, std::vector<std::string> in_tokens,
                          std::vector<std::string> out_tokens, std::string truncation) {
  Pagination p;
  p.NewRequest = [&s, in_tokens, out_tokens,
                  truncation]() -> std::expected<std::shared_ptr<Request>, zarq::base::Error> {
    Handlers h;
    h.Send.PushBack([&s](Request& r) {
      auto in = r.Params.As<Sample>();
      s.sent.push_back(in->Name);
      s.sent_second.push_back(in->Secret);
      const Page& page = s.pages.at(s.sent.size() - 1);
      auto out = r.Data.As<Sample>();
      out->NextToken = page.next;
      out->Enabled = page.truncated;
      if (!page.keys.empty()) {
        out->Children = std::make_shared<std::vector<std::shared_ptr<Child>>>();
        for (const auto& k : page.keys) {
          auto c = std::make_shared<Child>();
          c->SetKey(k);
          out->Children->push_back(c);
        }
      }
    });
    Operation op{.Name = "List"};
    op.Paginator = std::make_shared<Paginator>(Paginator{
        .InputTokens = in_tokens, .OutputTokens = out_tokens, .TruncationToken = truncation});
    auto in = std::make_shared<Sample>();
    in->SetSecret("caller");
    return New(zarq::Config(), ClientInfo{}, h, nullptr, op, in, std::make_shared<Sample>());
  };
  return p;
}

int PageCount(Pagination& p) {
  int pages = 0;
  while (p.Next()) ++pages;
  return pages;
}

TEST(Pagination, OrTokenFallsBackToTheLastKey) {
  Script s{{{std::nullopt, true, {"a", "b"}}, {"", true, {"c"}}, {std::nullopt, false, {"d"}}}};
  auto p = MakePagination(s, {"Name"}, {"NextToken || Children[-1].Key"}, "Enabled");
  EXPECT_EQ(PageCount(p), 3);
  EXPECT_EQ(p.Err(), nullptr);
  EXPECT_EQ(s.sent, (std::vector<std::optional<std::string>>{std::nullopt, "b", "c"}));
}

TEST(Pagination, EndsWhenNotTruncatedOrNoToken) {
  {  // Not truncated, though a token is there.
    Script s{{{"next", false, {}}}};
    auto p = MakePagination(s, {"Name"}, {"NextToken"}, "Enabled");
    EXPECT_EQ(PageCount(p), 1);
  }
  {  // Truncated, but no token: an empty text counts as none.
    Script s{{{"", true, {}}}};
    auto p = MakePagination(s, {"Name"}, {"NextToken"}, "Enabled");
    EXPECT_EQ(PageCount(p), 1);
    EXPECT_FALSE(p.HasNextPage());
  }
  {  // Without a truncation token the token alone decides.
    Script s{{{"t1", false, {}}, {"t2", false, {}}, {std::nullopt, true, {}}}};
    auto p = MakePagination(s, {"Name"}, {"NextToken"}, "");
    EXPECT_EQ(PageCount(p), 3);
  }
}

TEST(Pagination, MissingTokenUnsetsItsInputMember) {
  // Two tokens, only the second present: the first input member is unset
  // (the caller's value too), the second takes the token.
  Script s{{{std::nullopt, true, {"k"}}, {std::nullopt, false, {}}}};
  auto p = MakePagination(s, {"Secret", "Name"}, {"NextToken", "Children[-1].Key"}, "Enabled");
  EXPECT_EQ(PageCount(p), 2);
  EXPECT_EQ(s.sent_second, (std::vector<std::optional<std::string>>{"caller", std::nullopt}));
  EXPECT_EQ(s.sent[1], "k");
}

TEST(Pagination, RepeatedTokenEndsWhenAsked) {
  Script s{{{"same", true, {}}, {"same", true, {}}, {"same", true, {}}, {std::nullopt, false, {}}}};
  auto p = MakePagination(s, {"Name"}, {"NextToken"}, "Enabled");
  p.StopOnRepeatedToken = true;
  EXPECT_EQ(PageCount(p), 2);
}

TEST(Pagination, AFailedRequestIsTheError) {
  Pagination p;
  p.NewRequest = []() -> std::expected<std::shared_ptr<Request>, zarq::base::Error> {
    return std::unexpected(zarq::base::NewError("no request"));
  };
  EXPECT_FALSE(p.Next());
  EXPECT_EQ(zarq::base::ErrorText(p.Err()), "no request");
}

}  // namespace
}  // namespace zarq::request
