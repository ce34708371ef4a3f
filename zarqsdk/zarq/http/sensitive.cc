#include "zarqsdk/zarq/http/sensitive.h"

#include <atomic>
#include <mutex>
#include <string>

#include "zarqsdk/base/strings/strings.h"
#include "zarqsdk/zarq/http/header.h"

namespace zarq::http {
namespace {

// One name of the set. Entries are only ever put in front of the list and
// never freed: a lookup may walk the list while a module adds to it, and
// the threads that still log while the process exits may walk it after
// every destructor has run.
struct Entry {
  std::string name;  // lower case
  bool prefix;
  const Entry* next;
};

constinit std::atomic<const Entry*> g_head{nullptr};
constinit std::mutex g_add_mu;  // one adder at a time: no name twice

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool SensitiveHeader::Matches(std::string_view header) const {
  if (!prefix) return zarq::base::strings::EqualFold(name, header);
  return header.size() >= name.size() &&
         zarq::base::strings::EqualFold(name, header.substr(0, name.size()));
}

bool AddSensitiveHeaders(std::span<const SensitiveHeader> headers) {
  std::lock_guard lock(g_add_mu);
  for (const SensitiveHeader& h : headers) {
    std::string name = Lower(h.name);
    const Entry* head = g_head.load(std::memory_order_relaxed);
    bool known = false;
    for (const Entry* e = head; e && !known; e = e->next) {
      known = e->prefix == h.prefix && e->name == name;
    }
    if (known) continue;
    // Published whole: a lookup that sees the new head sees its fields.
    g_head.store(new Entry{std::move(name), h.prefix, head}, std::memory_order_release);
  }
  return true;
}

bool IsSensitiveHeader(std::string_view name) {
  for (const Entry* e = g_head.load(std::memory_order_acquire); e; e = e->next) {
    if (SensitiveHeader{.name = e->name, .prefix = e->prefix}.Matches(name)) return true;
  }
  return false;
}

bool IsSecretHeader(std::string_view key) {
  if (key == "Authorization" || key == "Proxy-Authorization" || key == "Cookie" ||
      key == "Set-Cookie" || key == "X-Qvo-Security-Token" ||
      key == "X-Zarq-Nodra-Metadata-Token") {
    return true;
  }
  auto contains = [&](std::string_view part) { return key.find(part) != std::string_view::npos; };
  bool md5 = key.size() >= 4 && key.substr(key.size() - 4) == "-Md5";
  return (contains("Customer-Key") && !md5) || contains("Kms-Key-Id") || contains("Secret") ||
         (contains("Token") && key.rfind("X-Qvo-", 0) == 0);
}

bool IsMaskedHeader(std::string_view name) {
  return IsSensitiveHeader(name) || IsSecretHeader(CanonicalHeaderKey(name));
}

}  // namespace zarq::http
