#include "zarqsdk/zarq/http/header.h"

#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

zarq::base::Error CheckHeader(const Header& header) {
  for (const auto& [key, values] : header.map()) {
    if (!ValidHeaderFieldName(key)) {
      return zarq::base::NewError("net/http: invalid header field name " +
                                  zarq::base::strfmt::Quote(key));
    }
    for (const auto& v : values) {
      if (!ValidHeaderFieldValue(v)) {
        return zarq::base::NewError("net/http: invalid header field value for " +
                                    zarq::base::strfmt::Quote(key));
      }
    }
  }
  return nullptr;
}

std::string Header::Get(std::string_view key) const {
  auto it = map_.find(CanonicalHeaderKey(key));
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view key) const {
  auto it = map_.find(CanonicalHeaderKey(key));
  return it == map_.end() ? std::vector<std::string>{} : it->second;
}

bool Header::Has(std::string_view key) const { return map_.count(CanonicalHeaderKey(key)) > 0; }

void Header::Set(std::string_view key, std::string value) {
  map_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  map_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { map_.erase(CanonicalHeaderKey(key)); }

Header Header::Canonicalized() const {
  Header out;
  for (const auto& [k, vs] : map_) {
    for (const auto& v : vs) out.Add(k, v);
  }
  return out;
}

}  // namespace zarq::http
