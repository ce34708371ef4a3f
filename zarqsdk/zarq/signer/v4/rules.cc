/*
 * Sorts header names for the signer by composing small predicates into three shared rules. The
 * leaves test a name against an exact set or against case-blind prefixes, and the wrappers negate,
 * or-join or and-join them. A query runs from the outermost rule down to the leaves and stops at
 * the first member that settles it. The required rule is also the negated half of the hoisting
 * rule, so a name added to it stops being hoisted.
 */
#include "zarqsdk/zarq/signer/v4/rules.h"

#include <algorithm>
#include <iterator>

namespace zarq::signer::v4 {
namespace {

bool HasPrefixFold(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto a = static_cast<unsigned char>(name[i]);
    auto b = static_cast<unsigned char>(prefix[i]);
    if (a == b) continue;
    // Setting bit 0x20 folds ASCII letters to lower case but also pairs other bytes, such as '['
    // with '{', so bytes that differ must fold to the same value within a to z.
    if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
  }
  return true;
}

std::shared_ptr<const rule> MakeRequired() {
  auto names = std::make_shared<mapRule>(std::vector<std::string>{
      "Cache-Control",
      "Content-Disposition",
      "Content-Encoding",
      "Content-Language",
      "Content-Md5",
      "Content-Type",
      "Expires",
      "If-Match",
      "If-Modified-Since",
      "If-None-Match",
      "If-Unmodified-Since",
      "Range",
      "X-Qvo-Acl",
      "X-Qvo-Copy-Source",
      "X-Qvo-Copy-Source-If-Match",
      "X-Qvo-Copy-Source-If-Modified-Since",
      "X-Qvo-Copy-Source-If-None-Match",
      "X-Qvo-Copy-Source-If-Unmodified-Since",
      "X-Qvo-Copy-Source-Range",
      "X-Qvo-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
      "X-Qvo-Copy-Source-Server-Side-Encryption-Customer-Key",
      "X-Qvo-Copy-Source-Server-Side-Encryption-Customer-Key-Md5",
      "X-Qvo-Expected-Bucket-Owner",
      "X-Qvo-Grant-Full-Control",
      "X-Qvo-Grant-Read",
      "X-Qvo-Grant-Read-Acp",
      "X-Qvo-Grant-Write",
      "X-Qvo-Grant-Write-Acp",
      "X-Qvo-Metadata-Directive",
      "X-Qvo-Mfa",
      "X-Qvo-Request-Payer",
      "X-Qvo-Server-Side-Encryption",
      "X-Qvo-Server-Side-Encryption-Zarq-Kms-Key-Id",
      "X-Qvo-Server-Side-Encryption-Context",
      "X-Qvo-Server-Side-Encryption-Customer-Algorithm",
      "X-Qvo-Server-Side-Encryption-Customer-Key",
      "X-Qvo-Server-Side-Encryption-Customer-Key-Md5",
      "X-Qvo-Storage-Class",
      "X-Qvo-Tagging",
      "X-Qvo-Website-Redirect-Location",
      "X-Qvo-Content-Sha256",
  });
  return std::make_shared<rules>(std::vector<RulePtr>{
      std::make_shared<allowList>(names),
      std::make_shared<patterns>(std::vector<std::string>{"X-Qvo-Meta-"}),
      std::make_shared<patterns>(std::vector<std::string>{"X-Qvo-Object-Lock-"}),
  });
}

const RulePtr& RequiredPtr() {
  // Built on the first call, which C++ makes safe between threads; both the required and the
  // hoisting rule use this one object.
  static const RulePtr r = MakeRequired();
  return r;
}

}  // namespace

bool rules::IsValid(std::string_view name) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const RulePtr& r) { return r->IsValid(name); });
}

mapRule::mapRule(std::vector<std::string> names) : sorted_(std::move(names)) {
  // Both unique, which drops only adjacent duplicates, and the binary search in IsValid need this
  // order.
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  for (const auto& n : sorted_) {
    if (n.size() < 64) {
      lengths_ |= uint64_t{1} << n.size();
    } else {
      longNames_ = true;
    }
  }
}

bool mapRule::IsValid(std::string_view name) const {
  // The size test comes first because shifting a 64-bit value by 64 or more is undefined. In the
  // required set no name has 6 bytes, so "Accept" finds bit 6 clear and is turned away here.
  if (name.size() < 64 ? (lengths_ >> name.size() & 1) == 0 : !longNames_) return false;
  if (sorted_.size() <= 8) {
    return std::any_of(sorted_.begin(), sorted_.end(),
                       [&](const std::string& n) { return std::string_view(n) == name; });
  }
  // std::less<> compares the strings with the view directly, so no temporary string is built.
  return std::binary_search(sorted_.begin(), sorted_.end(), name, std::less<>());
}

bool patterns::IsValid(std::string_view name) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const std::string& p) { return HasPrefixFold(name, p); });
}

bool inclusiveRules::IsValid(std::string_view name) const {
  return std::all_of(members_.begin(), members_.end(),
                     [&](const RulePtr& r) { return r->IsValid(name); });
}

const rule& ignoredHeaderRule() {
  static const excludeList r(std::make_shared<mapRule>(
      std::vector<std::string>(std::begin(kIgnoredHeaders), std::end(kIgnoredHeaders))));
  return r;
}

const rule& requiredHeaderRule() { return *RequiredPtr(); }

const rule& queryHoistingRule() {
  // X-Qvo-Meta-Color fails the first member because it is required; Accept passes it but lacks the
  // prefix. X-Qvon-Trace-Id fails the prefix too, having 'n' where the dash must be.
  static const inclusiveRules r({
      std::make_shared<excludeList>(RequiredPtr()),
      std::make_shared<patterns>(std::vector<std::string>{"X-Qvo-"}),
  });
  return r;
}

}  // namespace zarq::signer::v4
