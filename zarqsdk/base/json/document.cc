#include "zarqsdk/base/json/document.h"

#include <algorithm>
#include <cstring>

#include "zarqsdk/base/json/reader.h"

namespace zarq::base::json {
namespace {

// Decoded strings go into blocks of this size (a longer one gets a block of
// its own).
constexpr size_t kBlock = 64 * 1024;

}  // namespace

// Puts the reader's values into a document's slots.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, Document& doc) : text_(text), doc_(doc) {
    // A value takes a few bytes of text at least: most texts need no more
    // room than this, and room not written to costs no memory.
    doc_.slots_.reserve(std::min<size_t>(text.size() / 8 + 16, size_t{1} << 22));
  }

  void Open(bool object) {
    Count();
    open_.push_back(doc_.slots_.size());
    Push(object ? Value::Type::kObject : Value::Type::kArray, 0, false).span = 0;
  }
  void Key(std::string_view key) {
    Head(open_.back()) += kOne;
    Push(Value::Type::kString, key.size(), false).text = Keep(key);
  }
  void String(std::string_view text) {
    Count();
    Push(Value::Type::kString, text.size(), false).text = Keep(text);
  }
  void Number(std::string_view text) {
    Count();
    Push(Value::Type::kNumber, text.size(), false).text = text.data();
  }
  void Bool(bool v) {
    Count();
    Push(Value::Type::kBool, 0, v).text = nullptr;
  }
  void Null() {
    Count();
    Push(Value::Type::kNull, 0, false).text = nullptr;
  }
  void Close() {
    const size_t at = open_.back();
    open_.pop_back();
    doc_.slots_[at].span = doc_.slots_.size() - at - 1;
  }

 private:
  static constexpr uint64_t kOne = 16;  // a count of one in a slot's head

  uint64_t& Head(size_t at) { return doc_.slots_[at].head; }

  // A value in an array counts as one of its items (an object counts its
  // members by their keys).
  void Count() {
    if (!open_.empty() && doc_.slots_[open_.back()].type() == Value::Type::kArray) {
      Head(open_.back()) += kOne;
    }
  }

  Document::Slot& Push(Value::Type type, size_t size, bool truth) {
    Document::Slot& s = doc_.slots_.emplace_back();
    s.head = static_cast<uint64_t>(size) << 4 | (truth ? 8 : 0) | static_cast<uint64_t>(type);
    return s;
  }

  // The text itself when it lies in the document's text, else a copy in the
  // document's blocks.
  const char* Keep(std::string_view s) {
    const auto at = reinterpret_cast<uintptr_t>(s.data());
    const auto from = reinterpret_cast<uintptr_t>(text_.data());
    if (at >= from && at <= from + text_.size()) return s.data();
    if (s.size() > left_) {
      const size_t size = std::max(kBlock, s.size());
      doc_.blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      cur_ = doc_.blocks_.back().get();
      left_ = size;
    }
    char* p = cur_;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    cur_ += s.size();
    left_ -= s.size();
    return p;
  }

  std::string_view text_;
  Document& doc_;
  // The open arrays and objects, by slot, innermost last.
  std::vector<size_t> open_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

Document::~Document() = default;

std::expected<Document, Error> Document::ReadFirst(std::string_view text) {
  Document doc;
  DocumentBuilder builder(text, doc);
  if (Error err = internal::Reader(text, builder).Run(false)) return std::unexpected(err);
  return doc;
}

Document::Node Document::root() const { return slots_.empty() ? Node() : Node(slots_.data()); }

Document::Node Document::Node::Find(std::string_view key) const {
  Node found;
  for (Member m = members(); m; m = m.next()) {
    if (m.key() == key) found = m.value();
  }
  return found;
}

Value Document::Node::ToValue() const {
  if (!slot_) return Value();
  // The slots of this value in order, each container closed once the slots
  // of its contents are behind; inside an object a key comes first.
  struct Open {
    const Slot* behind;
    bool object;
  };
  internal::ValueBuilder out;
  std::vector<Open> open;
  const Slot* const last = slot_->behind();
  for (const Slot* s = slot_; s != last;) {
    if (!open.empty() && open.back().object) out.Key(Node(s++).text());
    const Node n(s++);
    switch (n.type()) {
      case Value::Type::kObject:
      case Value::Type::kArray:
        out.Open(n.is_object());
        open.push_back({n.slot_->behind(), n.is_object()});
        break;
      case Value::Type::kString:
        out.String(n.text());
        break;
      case Value::Type::kNumber:
        out.Number(n.text());
        break;
      case Value::Type::kBool:
        out.Bool(n.bool_value());
        break;
      case Value::Type::kNull:
        out.Null();
        break;
    }
    while (!open.empty() && open.back().behind == s) {
      out.Close();
      open.pop_back();
    }
  }
  return std::move(out.result());
}

}  // namespace zarq::base::json
