/*
 * Reads and writes times in three named wire formats: RFC 822, ISO 8601 and Unix seconds.
 * ParseTime tries a table of layouts in order for the first two, each with a fresh Scan over the
 * same text, and collects every layout's complaint if none fits. The usual ISO form is first tried
 * by a quick one-pass reader that leaves other texts to the layouts. Each layout fills a Fields,
 * and Build checks the ranges before a time is made. FormatTime works on whole milliseconds, and
 * an unknown format name ends the process in either direction.
 */
#include "zarqsdk/private/protocol/timestamp.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::protocol {
namespace {

// Indexed by the civil weekday, so Sunday must stay first. FormatTime and the short layouts use
// the first three letters.
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
// Indexed from zero while civil months count from one, hence the +1 when reading and the -1 when
// writing.
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// A wrong format name is treated as a programming mistake and not as bad input, so it aborts
// instead of returning an error. The name is printed with its length because a view need not end
// in a null character.
[[noreturn]] void UnknownFormat(std::string_view name) {
  std::fprintf(stderr, "unknown timestamp format name, %.*s\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

// --- Reading ----------------------------------------------------------------

// A cursor over the text; each step consumes a piece of a layout or says why
// it cannot.
class Scan {
 public:
  // Keeps a view only, so the text must outlive the scan.
  explicit Scan(std::string_view s) : s_(s) {}

  // The first failure sticks: later steps then consume nothing and return zero or an empty value.
  // That is why a layout can be written as a straight run of steps and checked once at the end.
  bool ok() const { return err_.empty(); }
  const std::string& err() const { return err_; }
  bool done() const { return s_.empty(); }

  void Lit(std::string_view lit) {
    if (!ok()) return;
    // A text shorter than the literal yields a shorter piece, which simply does not match.
    if (s_.substr(0, lit.size()) != lit)
      return Fail(zarq::base::Sprintf("cannot parse %q as %q", s_, lit));
    s_.remove_prefix(lit.size());
  }
  // Exactly `n` digits, or between 1 and `n` when `at_least_one`.
  int64_t Digits(size_t n, bool fixed, std::string_view what) {
    if (!ok()) return 0;
    size_t i = 0;
    int64_t v = 0;
    while (i < n && i < s_.size() && s_[i] >= '0' && s_[i] <= '9') v = v * 10 + (s_[i++] - '0');
    // Takes at most n digits and leaves further ones for the next step: with n = 2, "123" gives 12
    // and leaves "3", on which the following literal fails. With `fixed`, fewer than n digits is a
    // failure.
    if (i == 0 || (fixed && i < n)) {
      Fail(zarq::base::Sprintf("cannot parse %q as %s", s_, what));
      return 0;
    }
    s_.remove_prefix(i);
    return v;
  }
  // An English day or month name (three letters, or the full name).
  int Name(const char* const* names, int count, bool full, std::string_view what) {
    if (!ok()) return 0;
    for (int i = 0; i < count; ++i) {
      const std::string_view n =
          full ? std::string_view(names[i]) : std::string_view(names[i]).substr(0, 3);
      // The match is case-sensitive and covers only the compared letters: in short form "Monday"
      // matches "Mon" and leaves "day" for the next step to refuse. The returned index starts at
      // zero.
      if (s_.substr(0, n.size()) == n) {
        s_.remove_prefix(n.size());
        return i;
      }
    }
    Fail(zarq::base::Sprintf("cannot parse %q as %s", s_, what));
    return 0;
  }
  // A blank-padded day: " 5", "05" or "5".
  int64_t PaddedDay() {
    // Drops one blank at most.
    if (ok() && !s_.empty() && s_[0] == ' ') s_.remove_prefix(1);
    return Digits(2, false, "day of month");
  }
  // The seconds' fraction after "." or ",", in nanoseconds (digits past the
  // ninth are ignored); nothing when no fraction follows.
  int32_t Fraction() {
    // A separator with no digit after it is left where it is, so the next step reports it.
    if (!ok() || s_.size() < 2 || (s_[0] != '.' && s_[0] != ',') || s_[1] < '0' || s_[1] > '9')
      return 0;
    s_.remove_prefix(1);
    int32_t ns = 0;
    int digits = 0;
    while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') {
      // Nine digits are at most 999999999, which fits 32 bits. Shorter fractions are filled up
      // with zeros below, so ".5" becomes 500000000.
      if (digits < 9) ns = ns * 10 + (s_[0] - '0'), ++digits;
      s_.remove_prefix(1);
    }
    while (digits++ < 9) ns *= 10;
    return ns;
  }
  // "Z" or a numeric offset "+hh:mm" / "-hh:mm".
  std::optional<int32_t> Zone() {
    if (!ok()) return std::nullopt;
    if (!s_.empty() && s_[0] == 'Z') {
      s_.remove_prefix(1);
      return 0;
    }
    if (s_.empty() || (s_[0] != '+' && s_[0] != '-')) {
      Fail(zarq::base::Sprintf("cannot parse %q as time zone", s_));
      return std::nullopt;
    }
    const int sign = s_[0] == '-' ? -1 : 1;
    s_.remove_prefix(1);
    const int64_t hh = Digits(2, true, "zone hours");
    Lit(":");
    const int64_t mm = Digits(2, true, "zone minutes");
    // One check covers the three steps above, since a failed step turns the later ones into
    // no-ops.
    if (!ok()) return std::nullopt;
    if (hh > 23 || mm > 59) {
      Fail(zarq::base::Sprintf("time zone offset %02d:%02d out of range", hh, mm));
      return std::nullopt;
    }
    // The offset in seconds, positive for "+": "-07:30" gives -(7 * 3600 + 30 * 60) = -27000.
    return static_cast<int32_t>(sign * (hh * 3600 + mm * 60));
  }
  // A zone abbreviation: three or more upper-case letters.
  std::string Abbrev() {
    if (!ok()) return {};
    size_t i = 0;
    while (i < s_.size() && s_[i] >= 'A' && s_[i] <= 'Z') ++i;
    // Fewer than three capitals is no abbreviation; longer runs are taken whole, so "CEST" works
    // like "CET".
    if (i < 3) {
      Fail(zarq::base::Sprintf("cannot parse %q as time zone", s_));
      return {};
    }
    std::string out(s_.substr(0, i));
    s_.remove_prefix(i);
    return out;
  }
  void Fail(std::string why) {
    // Keeps the first reason, the one nearest to where the text stopped fitting.
    if (err_.empty()) err_ = std::move(why);
  }
  // Makes a layout cover the whole text; without it a valid time followed by other characters
  // would be accepted.
  void End() {
    if (ok() && !s_.empty()) Fail(zarq::base::Sprintf("extra text: %q", s_));
  }

 private:
  std::string_view s_;
  std::string err_;
};

// What a layout has read so far: civil fields, the offset in seconds and the zone's name. The name
// starts as UTC, and an empty one stands for a bare numeric offset.
struct Fields {
  shape::CivilTime c;
  int32_t offset = 0;
  std::string zone = "UTC";
};

// Why the civil fields are out of range, or null when they are not.
const char* RangeProblem(const shape::CivilTime& c) {
  // February is given 29 days here and the leap test below takes the last one away in common
  // years: 2000 and 2024 have it, 2100 does not.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  // Must come before the day check, which uses the month as an index.
  if (c.month < 1 || c.month > 12) return "month out of range";
  if (c.day < 1 || c.day > kMonthDays[c.month - 1] || (c.month == 2 && c.day == 29 && !leap)) {
    return "day out of range";
  }
  if (c.hour > 23) return "hour out of range";
  if (c.minute > 59) return "minute out of range";
  if (c.second > 59) return "second out of range";
  return nullptr;
}

// Checks the ranges and makes the time; false with a reason when out of range.
std::optional<shape::Time> Build(Scan& sc, const Fields& f) {
  if (!sc.ok()) return std::nullopt;
  // The comma records the reason in the scan, where TryLayouts finds it, and returns nothing.
  if (const char* problem = RangeProblem(f.c)) return sc.Fail(problem), std::nullopt;
  return shape::Time::FromCivil(f.c, f.offset, f.offset == 0 && f.zone.empty() ? "UTC" : f.zone);
}

// Checks only the number of digits; "25:00:00" passes here and is refused by Build as an hour out
// of range.
void Clock(Scan& sc, Fields& f) {
  f.c.hour = static_cast<int>(sc.Digits(2, true, "hour"));
  sc.Lit(":");
  f.c.minute = static_cast<int>(sc.Digits(2, true, "minute"));
  sc.Lit(":");
  f.c.second = static_cast<int>(sc.Digits(2, true, "second"));
}

// Two-digit years cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
int64_t TwoDigitYear(int64_t yy) { return yy >= 69 ? 1900 + yy : 2000 + yy; }

// A named zone other than UTC: the local zone's offset when it bears that
// abbreviation at that time, else a zero offset under that name.
void NamedZone(Fields& f) {
  if (f.zone == "UTC" || f.zone == "GMT") {
    f.zone = "UTC";
    return;
  }
  // The offset is not known yet, so the fields are taken as UTC to ask which zone the local clock
  // has around that time.
  const shape::Time local = shape::Time::FromCivil(f.c, 0, "UTC").Local();
  if (local.Zone() == f.zone) f.offset = local.Offset();
}

using Layout = std::optional<shape::Time> (*)(Scan&);

// A layout's reader with the text that names it in error messages.
struct NamedLayout {
  const char* description;
  Layout read;
};

// "Mon, 2 Jan 2006 15:04:05 GMT" and its relatives.
std::optional<shape::Time> Rfc822(Scan& sc, bool padded, bool short_year) {
  Fields f;
  // Must be one of the seven names, but it is not compared with the date.
  sc.Name(kDays, 7, false, "day name");
  sc.Lit(", ");
  f.c.day = static_cast<int>(padded ? sc.PaddedDay() : sc.Digits(2, false, "day of month"));
  sc.Lit(" ");
  f.c.month = sc.Name(kMonths, 12, false, "month name") + 1;
  sc.Lit(" ");
  f.c.year = short_year ? TwoDigitYear(sc.Digits(2, true, "year")) : sc.Digits(4, true, "year");
  sc.Lit(" ");
  Clock(sc, f);
  // The zone is a fixed literal, so the fields keep their UTC default.
  sc.Lit(" GMT");
  sc.End();
  return Build(sc, f);
}

// Tried from top to bottom: an unpadded day, a blank-padded day, a two-digit year, then the forms
// with a full day name and with the year last, such as "Tue Mar  5 10:20:30 2024". A failure lists
// the complaints in this order.
const NamedLayout kRfc822Layouts[] = {
    {"Mon, 2 Jan 2006 15:04:05 GMT", [](Scan& sc) { return Rfc822(sc, false, false); }},
    {"Mon, _2 Jan 2006 15:04:05 GMT", [](Scan& sc) { return Rfc822(sc, true, false); }},
    {"Mon, _2 Jan 06 15:04:05 GMT", [](Scan& sc) { return Rfc822(sc, true, true); }},
    {"Monday, 02-Jan-06 15:04:05 MST",
     [](Scan& sc) -> std::optional<shape::Time> {
       Fields f;
       sc.Name(kDays, 7, true, "day name");
       sc.Lit(", ");
       f.c.day = static_cast<int>(sc.Digits(2, true, "day of month"));
       sc.Lit("-");
       f.c.month = sc.Name(kMonths, 12, false, "month name") + 1;
       sc.Lit("-");
       f.c.year = TwoDigitYear(sc.Digits(2, true, "year"));
       sc.Lit(" ");
       Clock(sc, f);
       sc.Lit(" ");
       f.zone = sc.Abbrev();
       sc.End();
       // The zone is looked up only after the whole text has been read, because the lookup needs
       // the complete date and clock.
       if (sc.ok()) NamedZone(f);
       return Build(sc, f);
     }},
    {"Mon Jan _2 15:04:05 2006",
     [](Scan& sc) -> std::optional<shape::Time> {
       Fields f;
       sc.Name(kDays, 7, false, "day name");
       sc.Lit(" ");
       f.c.month = sc.Name(kMonths, 12, false, "month name") + 1;
       sc.Lit(" ");
       f.c.day = static_cast<int>(sc.PaddedDay());
       sc.Lit(" ");
       Clock(sc, f);
       sc.Lit(" ");
       f.c.year = sc.Digits(4, true, "year");
       sc.End();
       return Build(sc, f);
     }},
};

// yyyy-mm-ddThh:mm:ss with the fraction, then what `zone` says.
enum class IsoZone { kZ, kNone, kZOrOffset };

std::optional<shape::Time> Iso(Scan& sc, IsoZone zone) {
  Fields f;
  f.c.year = sc.Digits(4, true, "year");
  sc.Lit("-");
  f.c.month = static_cast<int>(sc.Digits(2, true, "month"));
  sc.Lit("-");
  f.c.day = static_cast<int>(sc.Digits(2, true, "day of month"));
  sc.Lit("T");
  Clock(sc, f);
  // The fraction is optional in every ISO layout, even where the description shows none.
  f.c.nanosecond = sc.Fraction();
  if (zone == IsoZone::kZ) {
    sc.Lit("Z");
  } else if (zone == IsoZone::kZOrOffset) {
    // Only a non-zero offset changes the fields, so "Z" and "+00:00" both stay plain UTC. The name
    // is cleared because a numeric offset does not name a zone.
    if (auto off = sc.Zone(); off && *off != 0) {
      f.offset = *off;
      f.zone.clear();
    }
  }
  sc.End();
  return Build(sc, f);
}

// The form without any zone reads as UTC. The last two entries read alike and differ only in the
// description they add to an error.
const NamedLayout kIsoLayouts[] = {
    {"2006-01-02T15:04:05.999999999Z", [](Scan& sc) { return Iso(sc, IsoZone::kZ); }},
    {"2006-01-02T15:04:05.999999999", [](Scan& sc) { return Iso(sc, IsoZone::kNone); }},
    {"2006-01-02T15:04:05.999999999Z07:00", [](Scan& sc) { return Iso(sc, IsoZone::kZOrOffset); }},
    {"2006-01-02T15:04:05Z07:00", [](Scan& sc) { return Iso(sc, IsoZone::kZOrOffset); }},
};

// The form nearly every answer uses, "2006-01-02T15:04:05Z" with or without
// a fraction, read in one pass: what the first ISO layout reads from such a
// text, or nothing for any other text (which the layouts then read).
std::optional<shape::Time> PlainIsoZ(std::string_view s) {
  // "dddd-dd-ddTdd:dd:dd", then the fraction and "Z".
  constexpr std::string_view kShape = "0000-00-00T00:00:00";
  constexpr size_t kDigitAt[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  // The fixed part is 19 characters long and at least the "Z" must follow; this also keeps the
  // fixed indexes below within the text.
  if (s.size() < kShape.size() + 1) return std::nullopt;
  // Every place looked at, without a branch for each (a time in a listing
  // is read a thousand times a page).
  bool bad = s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':';
  int d[14];
  for (size_t k = 0; k < std::size(kDigitAt); ++k) {
    // Characters below '0' wrap round to large unsigned values, so the single comparison with 9
    // catches both sides. The digit stored from such a character is not used, since `bad` returns
    // first.
    const unsigned v = static_cast<unsigned char>(s[kDigitAt[k]]) - unsigned{'0'};
    bad |= v > 9;
    d[k] = static_cast<int>(v);
  }
  if (bad) return std::nullopt;
  shape::CivilTime c;
  c.year = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
  c.month = d[4] * 10 + d[5];
  c.day = d[6] * 10 + d[7];
  c.hour = d[8] * 10 + d[9];
  c.minute = d[10] * 10 + d[11];
  c.second = d[12] * 10 + d[13];
  size_t at = kShape.size();
  if (s.size() - at >= 2 && (s[at] == '.' || s[at] == ',') && s[at + 1] >= '0' &&
      s[at + 1] <= '9') {
    // Digits past the ninth are read and ignored.
    ++at;
    int32_t ns = 0;
    int digits = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      if (digits < 9) ns = ns * 10 + (s[at] - '0'), ++digits;
    }
    while (digits++ < 9) ns *= 10;
    c.nanosecond = ns;
  }
  // Exactly one "Z" may be left. An out-of-range field also returns nothing here, so that the
  // layouts read the text again and supply the error message.
  if (at + 1 != s.size() || s[at] != 'Z' || RangeProblem(c) != nullptr) return std::nullopt;
  return shape::Time::FromCivil(c, 0, "UTC");
}

// The first layout that reads the whole text wins. Each starts from the beginning with its own
// scan, and the failures are joined into one message, a line for each layout.
template <size_t N>
std::expected<shape::Time, zarq::base::Error> TryLayouts(const NamedLayout (&layouts)[N],
                                                         std::string_view text) {
  std::string errors = "parse errors:";
  for (const NamedLayout& l : layouts) {
    Scan sc(text);
    if (auto t = l.read(sc)) return *t;
    errors += zarq::base::Sprintf("\n * %q: %s", l.description, sc.err());
  }
  return std::unexpected(zarq::base::Errorf("unable to parse time string, %v", errors));
}

// Reads seconds with an optional fraction or exponent, rounds to milliseconds and returns the time
// in the local zone, unlike the other formats.
std::expected<shape::Time, zarq::base::Error> ParseUnix(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  // from_chars also reads words for infinity and not-a-number, so the finite check is needed to
  // refuse them.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) {
    return std::unexpected(zarq::base::Errorf("parsing %q: invalid number", text));
  }
  const double whole = std::trunc(v);
  // 2^63: the whole seconds must fit in 64 bits.
  constexpr double kLimit = 9223372036854775808.0;
  // Milliseconds rounded half away from zero. The fraction below is exact
  // (|frac| < 1000), so this is std::round done in place.
  const double frac = (v - whole) * 1000;
  // For 2.0006 the fraction is about 0.6 ms and rounds up to 1; for -2.0006 it is about -0.6 and
  // rounds to -1. Whole and fraction thus keep the same sign.
  double ms = std::trunc(frac);
  if (frac - ms >= 0.5) {
    ms += 1;
  } else if (ms - frac >= 0.5) {
    ms -= 1;
  }
  // Has to come before the cast below, because converting a double outside the integer's range is
  // undefined. -2^63 itself still fits; 2^63 does not.
  if (whole >= kLimit || whole < -kLimit) {
    return std::unexpected(zarq::base::Errorf("parsing %q: value out of range", text));
  }
  return shape::Time::Unix(static_cast<int64_t>(whole), static_cast<int64_t>(ms) * 1'000'000)
      .Local();
}

}  // namespace

std::string FormatTime(std::string_view format_name, const shape::Time& t) {
  // Cuts off what is below a millisecond without rounding: 1999999 ns becomes 1000000. Building
  // the time anew from its Unix seconds also leaves t's own zone behind.
  const shape::Time u = shape::Time::Unix(t.UnixSeconds(), t.Nanosecond() / 1'000'000 * 1'000'000);
  const shape::CivilTime c = u.Civil();
  const int ms = u.Nanosecond() / 1'000'000;
  char buf[64];
  if (format_name == kRFC822TimeFormatName) {
    // This format has no fraction, so the milliseconds are dropped.
    std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT", kDays[c.weekday],
                  c.day, kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute,
                  c.second);
    return buf;
  }
  if (format_name == kISO8601TimeFormatName) {
    int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    // Copied out before the same buffer is used again for the fraction.
    std::string out(buf, n);
    // Whole seconds get no fraction at all. Otherwise trailing zeros are trimmed, so 120 ms is
    // written ".12"; the trimming stops in time because a non-zero ms has a non-zero digit.
    if (ms != 0) {
      std::snprintf(buf, sizeof buf, ".%03d", ms);
      std::string frac(buf);
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
    return out + "Z";
  }
  if (format_name == kUnixTimeFormatName) {
    // Shortest text without an exponent: 1500 ms gives "1.5" and 2000 ms gives "2".
    const double secs = static_cast<double>(u.UnixMilliseconds()) / 1000.0;
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
    return std::string(buf, ec == std::errc() ? ptr : buf);
  }
  UnknownFormat(format_name);
}

std::expected<shape::Time, zarq::base::Error> ParseTime(std::string_view format_name,
                                                        std::string_view text) {
  if (format_name == kRFC822TimeFormatName) return TryLayouts(kRfc822Layouts, text);
  if (format_name == kISO8601TimeFormatName) {
    // A miss here is no error yet; the layouts decide, and they also accept offsets and texts
    // without a zone.
    if (auto t = PlainIsoZ(text)) return *t;
    return TryLayouts(kIsoLayouts, text);
  }
  if (format_name == kUnixTimeFormatName) return ParseUnix(text);
  UnknownFormat(format_name);
}

}  // namespace zarq::protocol
