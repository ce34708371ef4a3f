/*
 * Keeps a single sign-on login alive in a cache file: it reads the access token, refreshes it once
 * expired and writes the new record back. Each retrieval starts from the file, so nothing is held
 * in memory between calls. A refresh changes the tokens and the expiry of the record just read and
 * replaces the file through a temporary one, so keys without a field of their own survive. Times
 * are kept as seconds, nanoseconds and zone offset, with calendar arithmetic done here, because
 * dates in the cache may lie outside the clock's range.
 */
#include "zarqsdk/zarq/credentials/ssocreds/token_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "zarqsdk/base/chrono/saturate.h"
#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/errors/errno_text.h"
#include "zarqsdk/internal/sdkio/readfile.h"
#include "zarqsdk/internal/shareddefaults/shareddefaults.h"
#include "zarqsdk/zarq/crypto/digest.h"

namespace zarq::credentials::ssocreds {

// Expiry checks, the new expiry after a refresh and the name of the temporary file all take their
// time from here, so a test that replaces it controls all three.
std::function<std::chrono::system_clock::time_point()> clockSource = [] {
  return std::chrono::system_clock::now();
};
std::function<std::string()> homeDirSource = [] { return internal::shareddefaults::UserHomeDir(); };

namespace {

using std::chrono::system_clock;
using Json = zarq::base::json::Value;

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. January and February
  // therefore belong to the year before: 1970-01-01 is handled as month 10 (March being 0) of
  // 1969.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down. That keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For March and later the -3 is converted to unsigned and the sum wraps to the right small
  // number, so March gives 0. The factor 153/5 spreads the 31 and 30 day months: January, month
  // 10, starts at day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves the origin to 1970. For 1970-01-01: era
  // 4, year 369, day 306 give doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};
// The inverse of DaysFromCivil, with the same years from March and the same eras of 400 years.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where leaving it out would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they get one year back.
  return {y + (m <= 2), m, d};
}

// The month must be 1 to 12, as it indexes the table; parseRFC3339 checks it first. February has
// 29 days in 2000 but 28 in 1900.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::pair<int64_t, int32_t> Split(system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder has the sign of the dividend, so times before 1970 borrow a second to keep the
  // nanoseconds within 0 to 999999999. Half a second before 1970 becomes -1 s and 500000000 ns.
  int64_t s = ns / 1000000000, n = ns % 1000000000;
  if (n < 0) {
    --s;
    n += 1000000000;
  }
  return {s, static_cast<int32_t>(n)};
}

// Reads `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  // The length is checked before any character is read, so callers may pass a position near the
  // end of the text. On failure `out` may hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The error number is a parameter, so it is taken at the call, before building the message can
// change errno.
zarq::base::Error PathError(const char* op, const std::string& path, int err) {
  return zarq::base::NewError(std::string(op) + " " + path + ": " + zarq::base::ErrnoText(err));
}

// Sorts the members of every object below `v` (and of `v`) by key in
// ascending byte order, keeping the last of repeated keys. Iterative, so
// nesting depth costs no stack.
void SortObjects(Json& v) {
  std::vector<Json*> stack{&v};
  while (!stack.empty()) {
    Json* cur = stack.back();
    stack.pop_back();
    if (cur->is_object()) {
      auto& members = cur->members();
      std::map<std::string, Json> sorted;
      // Moving the members through an ordered map both sorts them and lets a later duplicate
      // replace an earlier one.
      for (auto& m : members) sorted.insert_or_assign(std::move(m.key), std::move(m.value));
      members.clear();
      for (auto& [k, val] : sorted) members.push_back(zarq::base::json::Member{k, std::move(val)});
      // Children are pushed only after the member list is rebuilt, since pointers into the old
      // list would dangle. Nothing changes this list afterwards, so the stacked pointers stay
      // valid.
      for (auto& m : members) stack.push_back(&m.value);
    } else if (cur->is_array()) {
      for (auto& item : cur->items()) stack.push_back(&item);
    }
  }
}

// Key names must match exactly here, unlike in the legacy record. A known key with a value other
// than a string, null included, is an error rather than an empty field.
zarq::base::Error decodeField(const std::string& key, const Json& value, cachedToken& t) {
  std::string* text = key == "accessToken"    ? &t.AccessToken
                      : key == "refreshToken" ? &t.RefreshToken
                      : key == "clientId"     ? &t.ClientID
                      : key == "clientSecret" ? &t.ClientSecret
                                              : nullptr;
  const bool expires = key == "expiresAt";
  if (text == nullptr && !expires) {
    // Kept as it is, so that MarshalJSON can write it back after a refresh.
    t.UnknownFields.insert_or_assign(key, value);
    return nullptr;
  }
  if (!value.is_string()) {
    return zarq::base::Errorf("expect value to be string, got %s", std::string(value.KindName()));
  }
  if (text != nullptr) {
    *text = value.text();
    return nullptr;
  }
  auto parsed = parseRFC3339(value.text());
  if (!parsed) return zarq::base::Errorf("expected RFC3339 timestamp: %v", parsed.error());
  t.ExpiresAt = *parsed;
  return nullptr;
}

}  // namespace

// ---- rfc3339 ----

system_clock::time_point rfc3339::Time() const {
  // Only this conversion is held at the ends of the clock's range. The fields keep the exact
  // instant, and Before compares those.
  return zarq::base::SaturatingTimePoint(seconds, nanos);
}

// The offset is the one the local zone has at `t` itself, so it follows daylight saving time at
// the expiry rather than today.
rfc3339 rfc3339::Local(system_clock::time_point t) {
  auto [s, n] = Split(t);
  std::time_t tt = static_cast<std::time_t>(s);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return rfc3339{.seconds = s, .nanos = n, .offset_seconds = static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string rfc3339::Format() const {
  // Shifts to the wall-clock time of the offset, then splits into day and time of day. Negative
  // remainders borrow a day: -1 s at offset 0 becomes day -1 and 86399 s, written
  // 1969-12-31T23:59:59Z. Nanoseconds are not written.
  const int64_t local = seconds + offset_seconds;
  int64_t days = local / kDay, rem = local % kDay;
  if (rem < 0) {
    rem += kDay;
    --days;
  }
  const Civil c = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<long long>(c.y), c.m, c.d, static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string out = buf;
  if (offset_seconds == 0) return out + "Z";
  // The sign is printed separately, so the division works on the magnitude: -19800 gives 5 hours
  // and 30 minutes, "-05:30".
  const int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                off / 60 % 60);
  return out + buf;
}

bool rfc3339::Before(system_clock::time_point t) const {
  auto [s, n] = Split(t);
  // Compares whole fields instead of converting to a time point, so an expiry in the year 9999
  // still lies after now. An equal instant is not before.
  return seconds < s || (seconds == s && nanos < n);
}

std::expected<rfc3339, zarq::base::Error> parseRFC3339(std::string_view text) {
  auto fail = [&](const char* why) {
    return std::unexpected(zarq::base::Errorf("parsing time %q: %s", std::string(text), why));
  };
  int64_t y, mo, d, h, mi, s;
  // The length test stands ahead of the first direct index, so the fixed positions up to 18 exist
  // when they are read.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return fail("not of the form YYYY-MM-DDTHH:MM:SS");
  }
  if (mo < 1 || mo > 12) return fail("month out of range");
  // Comes after the month check because DaysIn indexes its table by month.
  if (d < 1 || d > DaysIn(y, static_cast<unsigned>(mo))) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits the scale
    // is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("a fraction needs digits");
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh, om;
    // Two digits after the sign only prove the text reaches pos + 2, hence the extra length test
    // before the colon is read.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail("bad zone offset");
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone (Z or +hh:mm)");
  }
  if (pos != text.size()) return fail("extra text after the time");
  const int64_t local =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kDay + h * 3600 +
      mi * 60 + s;
  // The text gives local time, so the offset is subtracted: 13:00:00+01:00 is the instant
  // 12:00:00Z. The offset is kept for Format to write the same zone again.
  return rfc3339{.seconds = local - offset,
                 .nanos = static_cast<int32_t>(nanos),
                 .offset_seconds = static_cast<int32_t>(offset)};
}

// ---- cachedToken ----

std::expected<std::string, zarq::base::Error> cachedToken::MarshalJSON() const {
  Json obj = Json::Object();
  auto& members = obj.members();
  auto add = [&](std::string key, Json v) { members.push_back({std::move(key), std::move(v)}); };
  // Empty fields are left out rather than written as empty strings.
  if (!AccessToken.empty()) add("accessToken", Json::String(AccessToken));
  if (ExpiresAt) add("expiresAt", Json::String(ExpiresAt->Format()));
  if (!RefreshToken.empty()) add("refreshToken", Json::String(RefreshToken));
  if (!ClientID.empty()) add("clientId", Json::String(ClientID));
  if (!ClientSecret.empty()) add("clientSecret", Json::String(ClientSecret));
  // Marks where the known members end, so each unknown key is compared with those alone. A clash
  // is an error, because sorting would otherwise let the unknown value silently replace the known
  // one.
  const size_t known = members.size();
  for (const auto& [key, value] : UnknownFields) {
    for (size_t i = 0; i < known; ++i) {
      if (members[i].key == key) {
        return std::unexpected(
            zarq::base::Errorf("unknown token field %v, duplicates known field", key));
      }
    }
    add(key, value);
  }
  // Sorting makes the text depend on the content alone, not on the order in which members were
  // added.
  SortObjects(obj);
  return zarq::base::json::Write(obj);
}

std::expected<cachedToken, zarq::base::Error> cachedToken::UnmarshalJSON(std::string_view text) {
  // The JSON reader skips a byte-order mark; a cache file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        zarq::base::NewError("invalid character 'ï' looking for beginning of value"));
  }
  auto doc = zarq::base::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  cachedToken t;
  // Null gives an empty record without an error; loadCachedToken then refuses it for its missing
  // fields.
  if (doc->is_null()) return t;
  if (!doc->is_object()) {
    return std::unexpected(zarq::base::Errorf("cannot read a JSON %s as a token object",
                                              std::string(doc->KindName())));
  }
  // The last of repeated keys counts; keys are taken in their first order.
  std::vector<const zarq::base::json::Member*> order;
  // Maps each key to its place in `order`. The views and pointers refer to `doc`, which is not
  // changed while they are in use. From {"a":1,"b":2,"a":3} the fields decoded are a = 3, then b =
  // 2, so a bad value that is overridden later causes no error.
  std::map<std::string_view, size_t> index;
  for (const auto& m : doc->members()) {
    auto [it, fresh] = index.try_emplace(m.key, order.size());
    if (fresh) {
      order.push_back(&m);
    } else {
      order[it->second] = &m;
    }
  }
  for (const zarq::base::json::Member* m : order) {
    if (zarq::base::Error err = decodeField(m->key, m->value, t)) {
      return std::unexpected(zarq::base::Errorf("field %q, %v", m->key, err));
    }
  }
  return t;
}

// ---- files ----

std::string Sha1Hex(std::string_view bytes) {
  return zarq::base::encoding::HexEncode(zarq::crypto::Sha1(bytes));
}

std::expected<std::string, zarq::base::Error> StandardCachedTokenFilepath(std::string_view key) {
  const std::string home = homeDirSource ? homeDirSource() : "";
  if (home.empty()) {
    return std::unexpected(
        zarq::base::NewError("unable to get USER's home directory for cached token"));
  }
  // The key is hashed, so slashes or other special characters in a session name cannot alter the
  // folder.
  std::filesystem::path p =
      std::filesystem::path(home) / ".zarq" / "sso" / "cache" / (Sha1Hex(key) + ".json");
  return p.lexically_normal().string();
}

std::expected<cachedToken, zarq::base::Error> loadCachedToken(const std::string& path) {
  auto bytes = internal::sdkio::ReadFile(path);
  if (!bytes) {
    return std::unexpected(
        zarq::base::Errorf("failed to read cached SSO token file, %v", bytes.error()));
  }
  auto t = cachedToken::UnmarshalJSON(*bytes);
  if (!t) {
    return std::unexpected(
        zarq::base::Errorf("failed to parse cached SSO token file, %v", t.error()));
  }
  // A record that parses may still lack what a retrieval needs. Refresh data is not demanded here,
  // since a token that has not expired works without it.
  if (t->AccessToken.empty() || !t->ExpiresAt || t->ExpiresAt->IsZero()) {
    return std::unexpected(
        zarq::base::NewError("cached SSO token must contain accessToken and expiresAt fields"));
  }
  return t;
}

// Writes the record to a temporary file beside the target and renames it over the old one, so a
// reader finds either the old or the new text in full. On an error before or at the rename the old
// file stays as it was.
zarq::base::Error storeCachedToken(const std::string& path, const cachedToken& token,
                                   unsigned mode) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clockSource().time_since_epoch())
          .count();
  const std::string tmp = path + ".tmp-" + std::to_string(now);
  // O_EXCL refuses a name that already exists, so two writers with the same clock reading cannot
  // share a file. That failure returns before the unlink below, which would otherwise remove the
  // other writer's file.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    return zarq::base::Errorf("failed to create cached SSO token file %v",
                              PathError("open", tmp, errno));
  }
  zarq::base::Error err;
  // The umask may have taken bits away from the mode given to open; this sets it exactly, before
  // any token is written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = PathError("chmod", tmp, errno);
  if (!err) {
    auto text = token.MarshalJSON();
    if (!text) {
      err = zarq::base::Errorf("failed to serialize cached SSO token, %v", text.error());
    } else {
      *text += '\n';
      std::string_view rest = *text;
      // A write may take only part of the text, so the loop goes on with the rest. An interrupted
      // call is simply repeated.
      while (!rest.empty() && !err) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = zarq::base::Errorf("failed to serialize cached SSO token, %v",
                                   PathError("write", tmp, errno));
        } else {
          rest.remove_prefix(static_cast<size_t>(n));
        }
      }
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (!err && ::fsync(fd) != 0) {
        err = zarq::base::Errorf("failed to serialize cached SSO token, %v",
                                 PathError("sync", tmp, errno));
      }
    }
  }
  // Runs after earlier errors too, so the descriptor is released on each path, but it does not
  // replace the first error.
  if (::close(fd) != 0 && !err) {
    err = zarq::base::Errorf("failed to close cached SSO token file, %v",
                             PathError("close", tmp, errno));
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = zarq::base::Errorf(
        "failed to replace old cached SSO token file, %v",
        zarq::base::NewError("rename " + tmp + " " + path + ": " + zarq::base::ErrnoText(errno)));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Failure here is not reported: the new file is already in place and readable.
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

// ---- provider ----

std::shared_ptr<SSOTokenProvider> NewSSOTokenProvider(
    std::shared_ptr<CreateTokenAPIClient> client, std::string cached_token_filepath,
    const std::vector<std::function<void(SSOTokenProviderOptions&)>>& options) {
  SSOTokenProviderOptions o{.Client = std::move(client),
                            .CachedTokenFilepath = std::move(cached_token_filepath)};
  // Options run last and may replace the client or the path given as arguments.
  for (const auto& fn : options) fn(o);
  return std::make_shared<SSOTokenProvider>(std::move(o));
}

std::expected<auth::bearer::Token, zarq::base::Error> SSOTokenProvider::RetrieveBearerToken(
    const Context&) {
  auto t = loadCachedToken(options_.CachedTokenFilepath);
  if (!t) return std::unexpected(t.error());
  // An expiry equal to the clock still counts as valid; only a past one starts a refresh.
  if (t->ExpiresAt && t->ExpiresAt->Before(clockSource())) {
    auto refreshed = refreshToken(std::move(*t));
    if (!refreshed) {
      return std::unexpected(
          zarq::base::Errorf("refresh cached SSO token failed, %v", refreshed.error()));
    }
    // The record was moved into the refresh, so `t` must be assigned again before it is read
    // below.
    t = std::move(refreshed);
  }
  auth::bearer::Token out;
  out.Value = t->AccessToken;
  if (t->ExpiresAt && !t->ExpiresAt->IsZero()) {
    out.CanExpire = true;
    out.Expires = t->ExpiresAt->Time();
  }
  return out;
}

// Takes the expired record by value, trades its refresh token for new tokens, stores the result
// and returns it. Keys without a field travel along in the copy.
std::expected<cachedToken, zarq::base::Error> SSOTokenProvider::refreshToken(
    cachedToken token) const {
  // All three values are needed for the request, so a login stored without them ends here with no
  // call to the service.
  if (token.ClientSecret.empty() || token.ClientID.empty() || token.RefreshToken.empty()) {
    return std::unexpected(zarq::base::NewError(
        "cached SSO token is expired, or not present, and cannot be refreshed"));
  }
  if (!options_.Client)
    return std::unexpected(zarq::base::NewError("unable to refresh SSO token, no client"));
  auto input = std::make_shared<service::ssooidc::CreateTokenInput>();
  input->SetClientId(token.ClientID)
      .SetClientSecret(token.ClientSecret)
      .SetGrantType("refresh_token")
      .SetRefreshToken(token.RefreshToken);
  auto [out, err] = options_.Client->CreateToken(std::move(input));
  if (err) return std::unexpected(zarq::base::Errorf("unable to refresh SSO token, %v", err));
  // An empty token counts as missing: writing it would leave a cache that
  // every later read refuses.
  if (!out || !out->ExpiresIn)
    return std::unexpected(zarq::base::NewError("missing required field ExpiresIn"));
  if (!out->AccessToken || out->AccessToken->empty()) {
    return std::unexpected(zarq::base::NewError("missing required field AccessToken"));
  }
  if (!out->RefreshToken || out->RefreshToken->empty()) {
    return std::unexpected(zarq::base::NewError("missing required field RefreshToken"));
  }
  token.AccessToken = *out->AccessToken;
  token.RefreshToken = *out->RefreshToken;
  // The service gives a lifetime, not an instant: 3600 at 12:00:00Z becomes 13:00:00Z, kept with
  // the local offset. Both steps saturate, so a huge lifetime ends at the clock's limit instead of
  // overflowing.
  token.ExpiresAt = rfc3339::Local(zarq::base::SaturatingAdd(
      clockSource(), zarq::base::SaturatingDuration(std::chrono::seconds(*out->ExpiresIn))));

  struct stat st {};
  if (::stat(options_.CachedTokenFilepath.c_str(), &st) != 0) {
    return std::unexpected(
        zarq::base::Errorf("failed to stat cached SSO token file %v",
                           PathError("stat", options_.CachedTokenFilepath, errno)));
  }
  // The new file gets the old one's permissions, whatever the umask: the
  // user chose who may read the tokens.
  const unsigned mode = st.st_mode & 0777;
  // If the record cannot be stored, the refresh fails as a whole and the new token is not
  // returned.
  if (zarq::base::Error e = storeCachedToken(options_.CachedTokenFilepath, token, mode)) {
    return std::unexpected(zarq::base::Errorf("unable to cache refreshed SSO token, %v", e));
  }
  return token;
}

}  // namespace zarq::credentials::ssocreds
