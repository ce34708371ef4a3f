/*
 * Writes a UTC time as sixteen characters, copying two-digit pairs from a table built at compile
 * time. The date half is worked out only when the day differs from the thread's last one; the time
 * of day is computed on each call.
 */
#include "zarqsdk/zarq/signer/v4/detail/timestamp.h"

#include <cstring>

namespace zarq::signer::v4 {
namespace {

// The two digits of 0 to 99.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// `value` must be at most 99, the table's last pair; 7 copies the two characters at offset 14,
// "07".
char* PutTwoDigits(char* at, unsigned value) {
  std::memcpy(at, kDigitPairs.data() + 2 * value, 2);
  return at + 2;
}

}  // namespace

LongTime FormatLongTime(std::chrono::system_clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  struct Date {
    // A day no clock reading reaches, so a thread's first call fills `text`.
    std::chrono::sys_days day{std::chrono::days::min()};
    std::array<char, 8> text{};
  };
  thread_local Date last;
  if (last.day != day) {
    const std::chrono::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    char* put = last.text.data();
    if (year >= 0 && year <= 9999) {
      put = PutTwoDigits(put, static_cast<unsigned>(year / 100));
      put = PutTwoDigits(put, static_cast<unsigned>(year % 100));
    } else {
      // Outside four digits: the last four, as a fixed width keeps them.
      int value = year;
      for (int i = 3; i >= 0; --i, value /= 10) put[i] = static_cast<char>('0' + value % 10);
      put += 4;
    }
    put = PutTwoDigits(put, static_cast<unsigned>(ymd.month()));
    PutTwoDigits(put, static_cast<unsigned>(ymd.day()));
    last.day = day;
  }
  // Flooring to the day keeps this within 0 to 86399, before 1970 too; 25689 gives 07, 08 and 09.
  const auto secs =
      static_cast<unsigned>(std::chrono::floor<std::chrono::seconds>(t - day).count());
  LongTime out;
  std::memcpy(out.data(), last.text.data(), last.text.size());
  out[8] = 'T';
  char* put = PutTwoDigits(out.data() + 9, secs / 3600);
  put = PutTwoDigits(put, secs / 60 % 60);
  PutTwoDigits(put, secs % 60);
  out[15] = 'Z';
  return out;
}

}  // namespace zarq::signer::v4
