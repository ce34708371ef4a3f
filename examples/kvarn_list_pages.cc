// Lists a bucket one page at a time with a Pagination, the paginator behind
// every paged listing: each call of Next sends one request and carries the
// page's continuation token into the next one.
//
//   kvarn_list_pages [--endpoint URL] [--page-size N] [--prefix P]
//                    [--delimiter D] BUCKET
//
// Prints "page N" before each page, then its common prefixes ("folders",
// with --delimiter) and its objects, key and size. N objects at most per
// page (default 1000, the service's most). Region and credentials come as
// in kvarn_upload_list.cc, which pages with the callback form
// (ListObjectsV2Pages); this loop form lets the caller stop, or keep the
// pages, as it likes. --endpoint sends to URL with path-style addressing
// (a local server).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/service/kvarn/client.h"
#include "zarqsdk/zarq/config.h"
#include "zarqsdk/zarq/request/pagination.h"
#include "zarqsdk/zarq/request/request.h"
#include "zarqsdk/zarq/session/session.h"

namespace kvarn = zarq::service::kvarn;

namespace {

int Fail(const std::string& what, const zarq::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), zarq::base::ErrorText(err).c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvarn_list_pages [--endpoint URL] [--page-size N] [--prefix P] "
               "[--delimiter D] BUCKET\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  auto input = std::make_shared<kvarn::ListObjectsV2Input>();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--endpoint" && i + 1 < argc) {
      endpoint = argv[++i];
    } else if (arg == "--page-size" && i + 1 < argc) {
      const std::string text = argv[++i];
      int64_t size = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
      if (ec != std::errc() || end != text.data() + text.size() || size <= 0) return Usage();
      input->SetMaxKeys(size);
    } else if (arg == "--prefix" && i + 1 < argc) {
      input->SetPrefix(argv[++i]);
    } else if (arg == "--delimiter" && i + 1 < argc) {
      input->SetDelimiter(argv[++i]);
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() != 1) return Usage();
  input->SetBucket(args[0]);

  zarq::Config cfg;
  if (!endpoint.empty()) cfg.WithEndpoint(endpoint).WithKvarnForcePathStyle(true);
  auto session = zarq::session::NewSession({&cfg});
  if (!session) return Fail("session", session.error());
  auto client = kvarn::New(**session);

  // NewRequest builds the request of one page. It is called once per page,
  // and the paginator writes the previous page's token into that request's
  // input: so each page gets a copy of ours, which stays as we made it.
  zarq::request::Pagination pages;
  pages.NewRequest =
      [&]() -> std::expected<std::shared_ptr<zarq::request::Request>, zarq::base::Error> {
    return client->ListObjectsV2Request(std::make_shared<kvarn::ListObjectsV2Input>(*input)).first;
  };

  // Next is false after the last page or on a failure; Err tells which.
  int number = 0;
  while (pages.Next()) {
    auto page = pages.Page().As<kvarn::ListObjectsV2Output>();
    std::printf("page %d\n", ++number);
    if (page->CommonPrefixes) {
      for (const auto& folder : *page->CommonPrefixes) {
        std::printf("  %s\n", folder->Prefix.value_or("").c_str());
      }
    }
    if (page->Contents) {
      for (const auto& object : *page->Contents) {
        std::printf("  %s %lld\n", object->Key.value_or("").c_str(),
                    static_cast<long long>(object->Size.value_or(0)));
      }
    }
  }
  if (auto err = pages.Err()) return Fail("list " + args[0], err);
  return 0;
}
