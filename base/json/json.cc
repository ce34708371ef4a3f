/*
 * Holds JSON as a tree of Values and turns text into that tree and back. Parse and ParseFirst both
 * go through ParseText, which hands the text to nlohmann's event parser; the events drive a
 * Builder, whose stack of open containers ends in one root Value. Numbers are kept as text, so a
 * fraction such as 1.50 is written the way it was read, and AsInt, AsUint and AsDouble convert on
 * demand. Write walks the tree recursively and shares AppendEscaped with QuoteString.
 */
#include "base/json/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/strfmt/strfmt.h"

namespace base::json {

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
  // NaN and the infinities have no JSON form; FormatNumber gives them an empty text and they
  // become null here.
  if (text.empty()) return Value();
  return NumberText(std::move(text));
}

// The text is not checked, and WriteValue puts it out verbatim, so the caller must pass a valid
// JSON number.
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

std::optional<int64_t> Value::AsInt() const {
  if (type_ != Type::kNumber) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // The whole text has to be consumed: "12" gives 12, but "1.5" stops at the point and "1e3" at
  // the 'e', so both give no value, as does a number outside the 64-bit range.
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
  // from_chars also accepts words such as "inf" and "nan", which the finite check turns away;
  // "1e999" already fails as out of range.
  if (ec != std::errc() || p != text_.data() + text_.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Searches from the back, so that the last of several members with the same key would win. The
// pointer leads into this Value's own member list; null means that the key is absent.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Makes this Value an object whatever it was before. A known key keeps its position and gets the
// new value. The reference is to the element inside the member list, so a later insertion may move
// it.
Value& Value::Set(std::string key, Value value) {
  type_ = Type::kObject;
  for (auto& m : members_) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

void Value::Append(Value value) {
  type_ = Type::kArray;
  items_.push_back(std::move(value));
}

std::string_view Value::KindName() const {
  switch (type_) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// Numbers compare by their text, so 1.0 and 1 are different, and objects compare member by member
// in order, so the same members in another order are not equal.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::kNull: return true;
    case Value::Type::kBool: return a.bool_ == b.bool_;
    case Value::Type::kNumber:
    case Value::Type::kString: return a.text_ == b.text_;
    case Value::Type::kArray: return a.items_ == b.items_;
    case Value::Type::kObject: return a.members_ == b.members_;
  }
  return false;
}

namespace {

// Builds Values from nlohmann's event parser, keeping float number texts
// exactly as written and object members in document order (a repeated key
// keeps its first position and takes the last value).
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value::Bool(v)); }
  // Integers are written anew from the parsed value, so "-0" comes back as "0"; the text kept by
  // number_float does not change.
  bool number_integer(number_integer_t v) override { return Put(Value::Int(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Value::Uint(v)); }
  bool number_float(number_float_t, const string_t& s) override { return Put(Value::NumberText(s)); }
  bool string(string_t& v) override { return Put(Value::String(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The new container stays on the stack, outside its parent, until Close hands it over.
    stack_.push_back(Frame{Value::Object(), {}});
    return true;
  }
  bool key(string_t& k) override {
    // The key waits in its object's frame until the value is complete; a nested container has a
    // frame of its own and so cannot overwrite it.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{Value::Array(), {}});
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    // The position is unsigned, so 0 stays 0 instead of wrapping round; 5 becomes 4.
    error_ = std::make_shared<SyntaxError>(std::move(what), position == 0 ? 0 : position - 1);
    return false;
  }

  Value TakeRoot() { return std::move(root_); }
  Error error() const { return error_; }

 private:
  struct Frame {
    Value value;
    std::string key;
    // Positions of the keys of a large object, so that finding a repeated
    // key stays cheap (a linear search per member would make reading an
    // object quadratic in its size).
    std::unordered_map<std::string, size_t> index;
  };
  static constexpr size_t kIndexFrom = 16;

  // Places a finished value: as the root when no container is open, at the end of an open array,
  // or under the waiting key of an open object.
  bool Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.value.is_object()) {
      f.value.Append(std::move(v));
      return true;
    }
    auto& members = f.value.members();
    if (members.size() < kIndexFrom) {
      f.value.Set(std::move(f.key), std::move(v));
      return true;
    }
    // The index is built when a value arrives for an object that already has 16 members; smaller
    // objects make do with the linear search in Set. From then on each new member must be entered
    // in it too.
    if (f.index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].key, i);
    }
    // members.size() is the position a new member is about to take. A key that is already indexed
    // keeps its old position, and just the value there is replaced. The map copies the key, which
    // leaves f.key free to be moved into the member.
    auto [it, added] = f.index.try_emplace(f.key, members.size());
    if (added) {
      members.push_back(Member{std::move(f.key), std::move(v)});
    } else {
      members[it->second].value = std::move(v);
    }
    return true;
  }
  bool Close() {
    // The value is moved out before pop_back destroys its frame; after that Put sees the parent on
    // top, or an empty stack for the root.
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return Put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
  Error error_;
};

void AppendEscaped(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Validate one multi-byte sequence; an invalid byte becomes U+FFFD.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Takes the payload bits of the lead byte; each following byte adds six more. E2 80 A8 starts
    // with 2, goes to 0x80 and ends as 0x2028.
    uint32_t r = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      r = (r << 6) | (b & 0x3F);
    }
    if (ok) {
      // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates
      // and values above 0x10FFFF are no characters either.
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      // Moves on by one byte, not by len, so that the bytes after a bad lead are judged afresh: E2
      // 80 followed by 'x' gives two replacement characters and then the 'x'.
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // These two are line terminators in JavaScript and are escaped whatever escape_html says.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// `depth` is the level of the value itself: its children are indented one level deeper, and its
// closing bracket returns to `depth`. The first line gets no prefix, since the prefix follows a
// line feed, and an empty indent switches off both line feeds and prefix.
void WriteValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  const bool pretty = !o.indent.empty();
  auto newline = [&](int level) {
    out += '\n';
    out += o.prefix;
    for (int k = 0; k < level; ++k) out += o.indent;
  };
  switch (v.type()) {
    case Value::Type::kNull: out += "null"; return;
    case Value::Type::kBool: out += v.bool_value() ? "true" : "false"; return;
    case Value::Type::kNumber: out += v.text(); return;
    case Value::Type::kString: AppendEscaped(out, v.text(), o.escape_html); return;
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

namespace {

std::expected<Value, Error> ParseText(std::string_view text, bool whole) {
  // The byte order mark has to go before the blank test, which would otherwise take it for
  // content. Error positions from the parser count from after it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::make_shared<SyntaxError>("unexpected end of JSON input", text.size()));
  }
  Builder builder;
  // `whole` makes the parser refuse anything but white space after the value; the last argument
  // keeps comments a syntax error.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, whole, false);
  if (!ok) {
    // A parse that was stopped by a handler returning false leaves no error in the builder, hence
    // the general one below.
    if (Error e = builder.error()) return std::unexpected(e);
    return std::unexpected(std::make_shared<SyntaxError>("invalid JSON text", 0));
  }
  return builder.TakeRoot();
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

// Gives the shortest digits that read back as the same double, in plain form from 1e-6 up to but
// not including 1e21 and with an exponent outside that: 1e20 is written out in full, 1e21 becomes
// "1e+21".
std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return {};
  const double a = std::fabs(v);
  // The limits of the plain form keep the text to about 25 characters, so the buffer suffices.
  char buf[64];
  std::to_chars_result res;
  // Zero is below 1e-6 but belongs to the plain form, as "0".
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
    // Applies to two-digit exponents with a leading zero: in "1e-07" the 'e' is at 1 and four
    // characters remain from there, so the character at 3 goes. "1e+21" has a '2' there and stays.
    if (e != std::string::npos && e + 3 < out.size() + 1 && out[e + 2] == '0' && out.size() - e == 4) {
      out.erase(e + 2, 1);
    }
  }
  return out;
}

}  // namespace base::json
