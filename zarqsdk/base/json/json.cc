/*
 * Builds trees of JSON values from text and turns them back into text. Parsing runs a reader that
 * feeds a builder and hands over the finished tree; writing walks the tree depth first and appends
 * to one string. Numbers stay text throughout and are converted only when a caller asks. Object
 * members live in a vector; once an object is large, Set keeps a hash index of their positions,
 * Find uses it when it is there, and mutable access to the members throws it away.
 */
#include "zarqsdk/base/json/json.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/json/reader.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::base::json {

Value Value::Bool(bool v) {
  Value out;
  out.type_ = Type::kBool;
  out.bool_ = v;
  return out;
}

Value Value::Int(int64_t v) { return NumberText(std::to_string(v)); }
Value Value::Uint(uint64_t v) { return NumberText(std::to_string(v)); }

Value Value::Double(double v) {
  std::string text = FormatNumber(v);
  // Empty number text would be written as nothing and leave broken JSON, so such input becomes
  // null instead.
  if (text.empty()) return Value();
  return NumberText(std::move(text));
}

Value Value::NumberText(std::string text) {
  Value out;
  out.type_ = Type::kNumber;
  out.text_ = std::move(text);
  return out;
}

Value Value::String(std::string v) {
  Value out;
  out.type_ = Type::kString;
  out.text_ = std::move(v);
  return out;
}

Value Value::Array() {
  Value out;
  out.type_ = Type::kArray;
  return out;
}

Value Value::Object() {
  Value out;
  out.type_ = Type::kObject;
  return out;
}

// The whole text must be an integer: for "1.5" or "1e3" the scan stops early and p falls short of
// the end, and a number beyond 64 bits sets ec.
std::optional<int64_t> Value::AsInt() const {
  if (type_ != Type::kNumber) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::AsUint() const {
  if (type_ != Type::kNumber || text_.empty() || text_[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::AsDouble() const {
  if (type_ != Type::kNumber) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // from_chars also accepts "inf" and "nan", which NumberText takes unchecked; 1e400 already fails
  // through ec.
  if (ec != std::errc() || p != text_.data() + text_.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// Positions of the members by the hash of their key; a hash may stand for
// several keys, so every hit is checked against the member's key.
struct Value::KeyIndex {
  struct Identity {
    size_t operator()(size_t h) const { return h; }
  };
  // Positions, unlike pointers, stay right when the member vector grows or is moved to another
  // Value.
  std::unordered_multimap<size_t, size_t, Identity> positions;
};

namespace {

// Objects up to this size are searched; larger ones get a key index.
constexpr size_t kIndexFrom = 16;

size_t KeyHash(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

// The index has one owner, so it is not copied: index_ keeps its null default, and the copy
// searches its members until a Set builds another.
Value::Value(const Value& other)
    : type_(other.type_),
      bool_(other.bool_),
      text_(other.text_),
      items_(other.items_),
      members_(other.members_) {}

Value::Value(Value&& other) noexcept
    : type_(other.type_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(std::move(other.members_)),
      index_(std::exchange(other.index_, nullptr)) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this tree: keep the old tree alive until the
    // new value is taken, then let it go.
    Value old(std::move(*this));
    // `old` now owns the former index, so index_ can be overwritten without a leak. Moving a
    // vector hands over its buffer, so an `other` inside the old tree keeps its address.
    type_ = other.type_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
    index_ = std::exchange(other.index_, nullptr);
  }
  return *this;
}

void Value::DropIndex() {
  delete index_;
  index_ = nullptr;
}

Value::~Value() {
  DropIndex();
  if (items_.empty() && members_.empty()) return;
  // The first levels free their children the plain way (recursively, a
  // bounded number of levels deep); below them the work list takes over.
  constexpr unsigned kPlainLevels = 64;
  // Counts the destructors nested on this thread; clearing the vectors below runs the children's
  // destructors, which see the raised count.
  thread_local unsigned level = 0;
  if (level < kPlainLevels) {
    ++level;
    items_.clear();
    members_.clear();
    --level;
    return;
  }
  // Move every child that has children of its own onto a work list, so that
  // no value is destroyed while it still holds a subtree: the depth of the
  // tree never reaches the call stack.
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (Value& item : v.items_) {
      if (!item.items_.empty() || !item.members_.empty()) pending.push_back(std::move(item));
    }
    for (Member& m : v.members_) {
      if (!m.value.items_.empty() || !m.value.members_.empty()) {
        pending.push_back(std::move(m.value));
      }
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    // Moved out rather than referenced, because take_children may make `pending` reallocate. When
    // v dies at the end of the round, the children left in it hold nothing.
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

// The caller may rename, reorder or remove members, which would make stored positions wrong. After
// a later Set, fetch the reference again before editing, so that a new index is dropped too.
std::vector<Member>& Value::members() {
  DropIndex();
  return members_;
}

// Without an index the search runs backwards, so its first hit is the last such member. Hits from
// the index come in no useful order, so the highest position is tracked: for matches at 0 and 2,
// member 2 is returned. Find does not build an index itself.
const Value* Value::Find(std::string_view key) const {
  if (index_) {
    const Value* found = nullptr;
    size_t at = 0;
    auto [it, end] = index_->positions.equal_range(KeyHash(key));
    for (; it != end; ++it) {
      if (members_[it->second].key == key && (!found || it->second > at)) {
        found = &members_[it->second].value;
        at = it->second;
      }
    }
    return found;
  }
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Makes the value an object whatever it was. With distinct keys on an empty object, the first 16
// calls scan the members and the 17th builds the index. The returned reference lasts until the
// vector reallocates.
Value& Value::Set(std::string key, Value value) {
  type_ = Type::kObject;
  if (!index_ && members_.size() < kIndexFrom) {
    for (auto& m : members_) {
      if (m.key == key) {
        m.value = std::move(value);
        return m.value;
      }
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    return members_.back().value;
  }
  if (!index_) {
    index_ = new KeyIndex();
    index_->positions.reserve(members_.size() * 2);
    for (size_t i = 0; i < members_.size(); ++i) {
      index_->positions.emplace(KeyHash(members_[i].key), i);
    }
  }
  const size_t h = KeyHash(key);
  // The first member with the key, as the search above finds it.
  Member* hit = nullptr;
  auto [it, end] = index_->positions.equal_range(h);
  for (; it != end; ++it) {
    Member& m = members_[it->second];
    if (m.key == key && (!hit || &m < hit)) hit = &m;
  }
  if (hit) {
    hit->value = std::move(value);
    return hit->value;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  // Entered after the push, so size() - 1 is the new position; without this entry Find would miss
  // the key.
  index_->positions.emplace(h, members_.size() - 1);
  return members_.back().value;
}

void Value::Append(Value value) {
  type_ = Type::kArray;
  items_.push_back(std::move(value));
}

std::string_view Value::KindName() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

// Numbers compare by text, so 1.0 and 1 differ. Objects compare member by member, so the same keys
// in another order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.bool_ == b.bool_;
    case Value::Type::kNumber:
    case Value::Type::kString:
      return a.text_ == b.text_;
    case Value::Type::kArray:
      return a.items_ == b.items_;
    case Value::Type::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

namespace {

using internal::DecodeRune;

void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            encoding::AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One multi-byte sequence; an invalid byte becomes U+FFFD.
    uint32_t r = 0;
    const size_t len = DecodeRune(s, i, r);
    const bool ok = len != 0;
    if (!ok) {
      out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// depth is the level of v itself; its children go one level deeper and its closing bracket returns
// to depth. With a two-blank indent, {"a":[1]} puts "a" after two blanks and 1 after four. A
// prefix without an indent has no effect.
void WriteValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  const bool pretty = !o.indent.empty();
  auto newline = [&](int level) {
    out += '\n';
    out += o.prefix;
    for (int k = 0; k < level; ++k) out += o.indent;
  };
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      return;
    case Value::Type::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Type::kNumber:
      out += v.text();
      return;
    case Value::Type::kString:
      AppendEscaped(out, v.text(), o.escape_html);
      return;
    case Value::Type::kArray: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        WriteValue(out, item, o, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Value::Type::kObject: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& m : v.members()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendEscaped(out, m.key, o.escape_html);
        out += pretty ? ": " : ":";
        WriteValue(out, m.value, o, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

namespace internal {

// Printable ASCII stands for itself; a byte without a short escape becomes hex, so 0x80 gives
// '\x80'.
std::string QuoteByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (u >= 0x20 && u < 0x7F) return std::string{'\'', c, '\''};
  std::string out = "'\\x";
  encoding::AppendHexByte(out, u);
  return out + '\'';
}

}  // namespace internal

namespace {

// On an error the partly built tree goes away with the builder, so the caller gets a complete
// value or only the error.
std::expected<Value, Error> ParseText(std::string_view text, bool whole) {
  internal::ValueBuilder builder;
  if (Error err = internal::Reader(text, builder).Run(whole)) return std::unexpected(err);
  return std::move(builder.result());
}

}  // namespace

std::expected<Value, Error> Parse(std::string_view text) { return ParseText(text, true); }

std::expected<Value, Error> ParseFirst(std::string_view text) { return ParseText(text, false); }

std::string Write(const Value& value, const WriteOptions& options) {
  std::string out;
  WriteValue(out, value, options, 0);
  return out;
}

std::string QuoteString(std::string_view text, bool escape_html) {
  std::string out;
  AppendEscaped(out, text, escape_html);
  return out;
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return {};
  const double a = std::fabs(v);
  char buf[64];
  std::to_chars_result res;
  // Zero is tested apart: it lies below 1e-6 and would otherwise come out as 0e+00.
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp_form) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string out(buf, res.ptr);
  if (exp_form) {
    // to_chars writes "1e-07"; the files carry "1e-7".
    const size_t e = out.find('e');
    // In "1e-07" e is 1 and the size 5, so the exponent part is 4 long and the zero at index 3 is
    // removed. "1e+21" has a 2 there and stays as it is.
    if (e != std::string::npos && e + 3 < out.size() + 1 && out[e + 2] == '0' &&
        out.size() - e == 4) {
      out.erase(e + 2, 1);
    }
  }
  return out;
}

}  // namespace zarq::base::json
