// A JSON document read for one walk over it: the values of a text in one
// array, in document order (an array or object followed by its contents),
// strings and numbers as views into the text wherever they needed no
// decoding. It reads the text as Parse does (the same syntax errors, the
// same strings) at a fraction of a Value tree's memory and allocations: one
// array of 16 bytes per value and key, and room for the strings that had to
// be decoded.
//
// Objects keep every member as written, a repeated key too; Find gives the
// last member of a key, as a Value tree of the text would hold it.
//
// A document and its nodes hold views into the text it was read from, which
// must outlive them.
//
// Thread-safety: read-only once made; may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"

namespace zarq::base::json {

class Document {
 public:
  class Node;
  // The place of an item in an array (`Width` 1: its value) or of a member
  // in an object (`Width` 2: its key, then its value).
  template <size_t Width>
  class Place;
  using Item = Place<1>;
  using Member = Place<2>;

  // Reads the first JSON value of the text; what follows it is not read
  // (as ParseFirst).
  static std::expected<Document, Error> ReadFirst(std::string_view text);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document();

  Node root() const;

 private:
  friend class DocumentBuilder;
  // One value or key: its type, a string's or number's length or a
  // container's count of items or members, and the text (of a string or
  // number) or the count of slots of the container's contents.
  struct Slot {
    uint64_t head;  // size << 4 | truth << 3 | type
    union {
      const char* text;
      size_t span;
    };

    Value::Type type() const { return static_cast<Value::Type>(head & 7); }
    size_t size() const { return static_cast<size_t>(head >> 4); }
    bool container() const {
      return type() == Value::Type::kArray || type() == Value::Type::kObject;
    }
    // The slot behind this value and its contents.
    const Slot* behind() const { return this + 1 + (container() ? span : 0); }
  };
  static_assert(sizeof(Slot) == 16);

  Document() = default;

  std::vector<Slot> slots_;
  // Blocks holding the strings that had to be decoded.
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// A value of a document (null for a default node). Cheap to copy; valid as
// long as its document.
class Document::Node {
 public:
  Node() = default;

  Value::Type type() const { return slot_ ? slot_->type() : Value::Type::kNull; }
  bool is_null() const { return type() == Value::Type::kNull; }
  bool is_object() const { return type() == Value::Type::kObject; }
  bool is_array() const { return type() == Value::Type::kArray; }
  bool is_string() const { return type() == Value::Type::kString; }
  bool is_number() const { return type() == Value::Type::kNumber; }
  bool is_bool() const { return type() == Value::Type::kBool; }

  bool bool_value() const { return slot_ && (slot_->head & 8) != 0; }
  // The text of a string, or the number text of a number.
  std::string_view text() const {
    if (!is_string() && !is_number()) return {};
    return {slot_->text, slot_->size()};
  }
  // The items of an array, the members of an object.
  size_t size() const { return is_array() || is_object() ? slot_->size() : 0; }

  // The items of an array in order:
  //   for (auto it = node.items(); it; it = it.next()) ... it.value() ...
  Item items() const;
  // The members of an object in order, repeated keys included.
  Member members() const;

  // The value of the last member with exactly this key, or a null node.
  Node Find(std::string_view key) const;

  // The value as a Value tree (a repeated key keeps its first place and last
  // value, as Parse reads it).
  Value ToValue() const;

  // False for a default node (no value at all, as Find gives for a missing
  // key), true for every value of a document, null included.
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  friend class Document;
  template <size_t>
  friend class Place;
  explicit Node(const Slot* slot) : slot_(slot) {}

  const Slot* slot_ = nullptr;
};

// An item or member; false past the last one.
template <size_t Width>
class Document::Place {
 public:
  std::string_view key() const requires(Width == 2) { return Node(slot_).text(); }
  Node value() const { return Node(slot_ + Width - 1); }
  Place next() const {
    return left_ > 1 ? Place((slot_ + Width - 1)->behind(), left_ - 1) : Place();
  }
  explicit operator bool() const { return left_ > 0; }

 private:
  friend class Node;
  Place() = default;
  Place(const Slot* first, size_t left) : slot_(first), left_(left) {}
  const Slot* slot_ = nullptr;
  size_t left_ = 0;
};

inline Document::Item Document::Node::items() const {
  return is_array() && size() > 0 ? Item(slot_ + 1, size()) : Item();
}

inline Document::Member Document::Node::members() const {
  return is_object() && size() > 0 ? Member(slot_ + 1, size()) : Member();
}

}  // namespace zarq::base::json
