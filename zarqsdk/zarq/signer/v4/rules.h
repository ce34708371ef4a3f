// Header rules of the signer: which headers are signed, which must stay
// signed headers in a presigned URL, and which a presign moves into the query.
//
// A rule answers IsValid for a header name in the form the header table
// stores it (canonical: "X-Qvo-Meta-Color"). The three rule values are built
// once on first use and never change.
//
// Thread-safety: rules are immutable and may be shared by any threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarq::signer::v4 {

class rule {
 public:
  virtual ~rule() = default;
  virtual bool IsValid(std::string_view name) const = 0;
};

using RulePtr = std::shared_ptr<const rule>;

// Valid when any member is valid (tried in order).
class rules final : public rule {
 public:
  explicit rules(std::vector<RulePtr> members) : members_(std::move(members)) {}
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<RulePtr> members_;
};

// Valid for the names of the set, compared exactly (letter case matters).
class mapRule final : public rule {
 public:
  explicit mapRule(std::vector<std::string> names);
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<std::string> sorted_;
  // Bit n set when a name of n bytes is in the set (n < 64), so that most
  // names outside it are answered without a search.
  uint64_t lengths_ = 0;
  bool longNames_ = false;  // a name of 64 bytes or more
};

// Valid when the wrapped rule is.
class allowList final : public rule {
 public:
  explicit allowList(RulePtr r) : rule_(std::move(r)) {}
  bool IsValid(std::string_view name) const override { return rule_->IsValid(name); }

 private:
  RulePtr rule_;
};

// Valid when the wrapped rule is not.
class excludeList final : public rule {
 public:
  explicit excludeList(RulePtr r) : rule_(std::move(r)) {}
  bool IsValid(std::string_view name) const override { return !rule_->IsValid(name); }

 private:
  RulePtr rule_;
};

// Valid when the name begins with one of the prefixes, letters compared
// without regard to case.
class patterns final : public rule {
 public:
  explicit patterns(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<std::string> prefixes_;
};

// Valid when every member is valid (an empty list is valid).
class inclusiveRules final : public rule {
 public:
  explicit inclusiveRules(std::vector<RulePtr> members) : members_(std::move(members)) {}
  bool IsValid(std::string_view name) const override;

 private:
  std::vector<RulePtr> members_;
};

// The headers a signature never covers.
inline constexpr std::string_view kIgnoredHeaders[] = {"Authorization", "User-Agent",
                                                       "X-Qvon-Trace-Id"};

// Whether `name` is one of kIgnoredHeaders, without a call (the signer asks
// it for every header of a request): each compared with its length known.
inline bool IsIgnoredHeader(std::string_view name) {
  const auto is = [name](std::string_view ignored) {
    return name.size() == ignored.size() &&
           std::memcmp(name.data(), ignored.data(), ignored.size()) == 0;
  };
  static_assert(std::size(kIgnoredHeaders) == 3);
  return is(kIgnoredHeaders[0]) || is(kIgnoredHeaders[1]) || is(kIgnoredHeaders[2]);
}

// Every header except Authorization, User-Agent and X-Qvon-Trace-Id.
const rule& ignoredHeaderRule();
// The headers that stay signed headers in a presign: 41 names and the
// prefixes X-Qvo-Meta- and X-Qvo-Object-Lock-.
const rule& requiredHeaderRule();
// The headers a presign moves into the query: X-Qvo-* that are not required.
const rule& queryHoistingRule();

}  // namespace zarq::signer::v4
