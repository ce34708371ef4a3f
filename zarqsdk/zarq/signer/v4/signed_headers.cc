// The signed header values a signing returns (SignedHeaders of v4.h): names
// and values in one text of lengths and bytes.
#include "zarqsdk/zarq/signer/v4/v4.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/zarq/http/http.h"

namespace zarq::signer::v4 {

SignedHeaders& SignedHeaders::operator=(const SignedHeaders& other) {
  if (this == &other) return *this;
  Clear();
  Append(other.data(), other.size_);
  // Set after Clear and Append, so the source's values are the ones that remain.
  count_at_ = other.count_at_;
  names_ = other.names_;
  return *this;
}

SignedHeaders& SignedHeaders::operator=(SignedHeaders&& other) noexcept {
  if (this == &other) return *this;
  // A heap buffer changes hands without copying its bytes; inline bytes live inside the object and
  // have to be copied.
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
  } else {
    heap_.reset();
    capacity_ = kInline;
    std::copy_n(other.inline_.data(), other.size_, inline_.data());
  }
  size_ = other.size_;
  count_at_ = other.count_at_;
  names_ = other.names_;
  // The source is reset only now, since its size and bytes were still being read above.
  other.heap_.reset();
  other.capacity_ = kInline;
  other.Clear();
  return *this;
}

void SignedHeaders::Grow(size_t size) {
  // The argument is the total size needed, not the increase: from a capacity of 100, asking for
  // 150 gives 200 and asking for 500 gives 500.
  const size_t capacity = std::max(2 * capacity_, size);
  auto bigger = std::make_unique<char[]>(capacity);
  std::copy_n(data(), size_, bigger.get());
  // This assignment frees any old heap buffer, so the bytes must already have been copied out of
  // it.
  heap_ = std::move(bigger);
  capacity_ = capacity;
}

namespace {

// Reads the layout of SignedHeaders: lengths and texts in turn.
struct SignedReader {
  // Each entry is a name, a count and that many values, every text preceded by its 4-byte length.
  // "Host" with the single value "a.b" takes 4+4+4+4+3 = 19 bytes.
  std::string_view text;
  size_t at = 0;

  bool done() const { return at >= text.size(); }
  uint32_t Length() {
    uint32_t n = 0;
    // Texts of any length come before, so the number may be unaligned; memcpy reads it legally, in
    // the machine's own byte order.
    std::memcpy(&n, text.data() + at, sizeof n);
    at += sizeof n;
    return n;
  }
  std::string_view Text() {
    const uint32_t n = Length();
    std::string_view t = text.substr(at, n);
    at += n;
    return t;
  }
};

}  // namespace

// Scans entries in stored order, comparing names exactly, and returns the offset of the first
// value's length with the count. In a text holding just Host with "a.b" that is {12, 1}; a missing
// name gives {0, 0}.
std::pair<size_t, uint32_t> SignedHeaders::Find(std::string_view name) const {
  SignedReader in{Text()};
  while (!in.done()) {
    const std::string_view n = in.Text();
    const uint32_t count = in.Length();
    if (n == name) return {in.at, count};
    for (uint32_t i = 0; i < count; ++i) in.Text();
  }
  return {0, 0};
}

std::string SignedHeaders::Get(std::string_view name) const {
  auto [at, count] = Find(name);
  // Must come before reading: offset 0 of a missing name would yield the first entry's name as a
  // value.
  if (count == 0) return {};
  SignedReader in{Text(), at};
  return std::string(in.Text());
}

std::vector<std::string> SignedHeaders::Values(std::string_view name) const {
  auto [at, count] = Find(name);
  std::vector<std::string> out;
  out.reserve(count);
  SignedReader in{Text(), at};
  for (uint32_t i = 0; i < count; ++i) out.emplace_back(in.Text());
  return out;
}

void SignedHeaders::ForEach(
    const std::function<void(std::string_view, std::string_view)>& f) const {
  SignedReader in{Text()};
  while (!in.done()) {
    const std::string_view name = in.Text();
    const uint32_t count = in.Length();
    // The views point into this object's storage, so f must copy what it keeps and must not change
    // the object during the walk.
    for (uint32_t i = 0; i < count; ++i) f(name, in.Text());
  }
}

http::Header SignedHeaders::ToHeader() const {
  http::Header out;
  SignedReader in{Text()};
  while (!in.done()) {
    // The name has to be read before the count, as each read advances the reader.
    auto& values = out.map()[std::string(in.Text())];
    const uint32_t count = in.Length();
    values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) values.emplace_back(in.Text());
  }
  return out;
}

}  // namespace zarq::signer::v4
