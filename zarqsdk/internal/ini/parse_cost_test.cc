// What a parse costs as the text grows: in proportion to the text, and a
// few allocations a section. The program's operator new is replaced here by
// one that counts, on the calling thread, while a test asks it to.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "zarqsdk/internal/ini/ini.h"

namespace {

thread_local bool counting = false;
thread_local size_t allocations = 0;
thread_local size_t allocated_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) {
    ++allocations;
    allocated_bytes += size;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zarq::internal::ini {
namespace {

// A text of about `bytes` bytes made of `piece(i)` for i = 0, 1, ...
std::string TextOf(size_t bytes, const std::function<std::string(int)>& piece) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += piece(i);
  return text;
}

std::string SmallSection(int i) { return "[p" + std::to_string(i) + "]\nk=v\n"; }

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least processor time of `rounds` parses of `text`.
double ParseSeconds(const std::string& text, int rounds) {
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const double start = ThreadSeconds();
    auto sections = Parse(text);
    const double took = ThreadSeconds() - start;
    EXPECT_TRUE(sections);
    best = std::min(best, took);
  }
  return best;
}

// Eight times the text takes no more than about eight times as long, for
// every shape a large file can take: a step that grew with the sections or
// keys read before (a lookup, a copy, a text rebuilt) would take a multiple
// of that. The margin is for caches, which the larger text outgrows (its
// small sections take up to 13 times as long).
TEST(IniParseCostTest, TimeGrowsInProportionToTheText) {
  constexpr size_t kSmall = size_t{1} << 20;
  constexpr int kTimes = 8;
  const struct {
    const char* shape;
    std::function<std::string(int)> piece;
  } shapes[] = {
      {"small sections", SmallSection},
      {"keys of one section",
       [](int i) { return i == 0 ? std::string("[a]\n") : "k" + std::to_string(i) + " = v\n"; }},
      {"one header again and again", [](int) { return std::string("[a]\nk = v\n"); }},
      {"profiles",
       [](int i) {
         return "[profile p" + std::to_string(i) +
                "]\nregion = zi-voro-1\nzarq_access_key_id = QKID" + std::to_string(i) +
                "\nzarq_secret_access_key = \"secret # with blanks\"\n  nested = skipped\n\n";
       }},
      {"a header over lines", [](int i) { return "[p\n" + std::to_string(i) + "\n]\nk=v\n"; }},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.shape);
    const double small = ParseSeconds(TextOf(kSmall, s.piece), 3);
    const double large = ParseSeconds(TextOf(kSmall * kTimes, s.piece), 2);
    EXPECT_LE(large, small * kTimes * 3) << "1 MiB: " << small << " s, 8 MiB: " << large << " s";
  }
}

// The work of a section is its own: the sections it makes and a few
// allocations each, not a token array, a statement list and a tree per
// section besides (which took nine allocations and a hundred bytes of heap
// a byte of text).
TEST(IniParseCostTest, ASectionCostsAFewAllocations) {
  constexpr int kSections = 200000;
  std::string text;
  for (int i = 0; i < kSections; ++i) text += SmallSection(i);
  allocations = allocated_bytes = 0;
  counting = true;
  auto sections = Parse(text);
  counting = false;
  ASSERT_TRUE(sections);
  EXPECT_EQ(sections->size(), size_t{kSections});
  EXPECT_EQ(sections->GetSection("p123456")->String("k"), "v");
  EXPECT_LE(allocations, size_t{3} * kSections);
  EXPECT_LE(allocated_bytes, 40 * text.size()) << allocations << " allocations";
}

}  // namespace
}  // namespace zarq::internal::ini
