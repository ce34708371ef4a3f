// The JSON text reader behind Parse and Document (internal to base/json):
// one pass over the text, reporting its values to a builder in document
// order, with an explicit stack of the open arrays and objects, so that
// nesting costs heap, not call stack.
//
// A builder has
//   void Open(bool object);        // an array or object starts
//   void Key(std::string_view);    // the next member's key (objects)
//   void String(std::string_view); // a string value
//   void Number(std::string_view); // a number, as its text
//   void Bool(bool);
//   void Null();
//   void Close();                  // the innermost array or object ends
// The views of Key and String point into the text when the string needed no
// decoding, else into a scratch text that the next string reuses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarqsdk/base/encoding/hex.h"
#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::base::json::internal {

// The length of the valid UTF-8 sequence of two to four bytes at `i`, with
// its code point in `r`; 0 when the bytes there are no such sequence
// (overlong forms, surrogates and values beyond U+10FFFF included).
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  r = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A byte as the syntax errors show it: 'x', '\n', '\x01'.
std::string QuoteByte(char c);

template <class Builder>
class Reader {
 public:
  Reader(std::string_view in, Builder& out) : in_(in), out_(out) {
    // A leading byte-order mark is skipped.
    if (in_.size() >= 3 && in_.substr(0, 3) == "\xEF\xBB\xBF") in_.remove_prefix(3);
  }

  // Reads the first value; with `whole` only white space may follow it.
  Error Run(bool whole) {
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (pos_ >= in_.size()) return End();
      const char c = in_[pos_];
      switch (c) {
        case '{':
        case '[': {
          if (open_.size() >= kMaxDepth) return Fail("exceeded max depth");
          ++pos_;
          const bool object = c == '{';
          out_.Open(object);
          SkipSpace();
          if (pos_ < in_.size() && in_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            out_.Close();
            break;
          }
          open_.push_back(object);
          if (object && !Key()) return err_;
          continue;
        }
        case '"': {
          std::string_view text;
          if (!String(text)) return err_;
          out_.String(text);
          break;
        }
        case 't':
          if (!Literal("true")) return err_;
          out_.Bool(true);
          break;
        case 'f':
          if (!Literal("false")) return err_;
          out_.Bool(false);
          break;
        case 'n':
          if (!Literal("null")) return err_;
          out_.Null();
          break;
        default:
          if (c != '-' && !IsDigit(c)) {
            return Fail("invalid character " + QuoteByte(c) + " looking for beginning of value");
          }
          if (!Number()) return err_;
          break;
      }
      // A value is complete: close every container that ends after it.
      for (;;) {
        if (open_.empty()) {
          if (whole) {
            SkipSpace();
            if (pos_ < in_.size()) {
              return Fail("invalid character " + QuoteByte(in_[pos_]) + " after top-level value");
            }
          }
          return nullptr;
        }
        const bool object = open_.back();
        SkipSpace();
        if (pos_ >= in_.size()) return End();
        const char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (object) {
            SkipSpace();
            if (!Key()) return err_;
          }
          break;
        }
        if (d != (object ? '}' : ']')) {
          return Fail("invalid character " + QuoteByte(d) +
                      (object ? " after object key:value pair" : " after array element"));
        }
        ++pos_;
        open_.pop_back();
        out_.Close();
      }
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  Error Fail(std::string message) {
    err_ = std::make_shared<SyntaxError>(std::move(message), pos_);
    return err_;
  }
  Error End() {
    pos_ = in_.size();
    return Fail("unexpected end of JSON input");
  }
  bool StopAtEnd() {
    End();
    return false;
  }

  // An object key and its colon; the cursor is on the key's quote.
  bool Key() {
    if (pos_ >= in_.size()) return StopAtEnd();
    if (in_[pos_] != '"') {
      Fail("invalid character " + QuoteByte(in_[pos_]) +
           " looking for beginning of object key string");
      return false;
    }
    std::string_view key;
    if (!String(key)) return false;
    SkipSpace();
    if (pos_ >= in_.size()) return StopAtEnd();
    if (in_[pos_] != ':') {
      Fail("invalid character " + QuoteByte(in_[pos_]) + " after object key");
      return false;
    }
    ++pos_;
    out_.Key(key);
    return true;
  }

  bool Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (pos_ >= in_.size()) return StopAtEnd();
      if (in_[pos_] != word[k]) {
        Fail("invalid character " + QuoteByte(in_[pos_]) + " in literal " + std::string(word) +
             " (expecting " + QuoteByte(word[k]) + ")");
        return false;
      }
    }
    return true;
  }

  bool Digits() {
    if (pos_ >= in_.size()) return StopAtEnd();
    if (!IsDigit(in_[pos_])) {
      Fail("invalid character " + QuoteByte(in_[pos_]) + " in numeric literal");
      return false;
    }
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    return true;
  }

  // A number, kept as its text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    const size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    out_.Number(in_.substr(start, pos_ - start));
    return true;
  }

  // Four hexadecimal digits of a \u escape at the cursor.
  bool Hex4(uint32_t& r) {
    r = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (pos_ >= in_.size()) return StopAtEnd();
      const char c = in_[pos_];
      const int d = encoding::HexDigitValue(c);
      if (d < 0) {
        Fail("invalid character " + QuoteByte(c) + " in \\u hexadecimal character escape");
        return false;
      }
      r = (r << 4) | static_cast<uint32_t>(d);
    }
    return true;
  }

  // A string; the cursor is on its opening quote. Bytes that are no valid
  // UTF-8 read as U+FFFD each, as does an escaped surrogate that is not
  // the first half of a pair followed by its second half. The text is a
  // view into the input until something had to be decoded, then into the
  // scratch text.
  bool String(std::string_view& text) {
    const size_t start = ++pos_;
    bool decoded = false;
    size_t run = pos_;  // start of the bytes not yet copied (once decoding)
    auto begin_decoding = [&] {
      if (!decoded) {
        scratch_.clear();
        decoded = true;
      }
      scratch_.append(in_.substr(run, pos_ - run));
    };
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        if (decoded) {
          scratch_.append(in_.substr(run, pos_ - run));
          text = scratch_;
        } else {
          text = in_.substr(start, pos_ - start);
        }
        ++pos_;
        return true;
      }
      if (c >= 0x20 && c != '\\' && c < 0x80) {
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        uint32_t r = 0;
        if (const size_t len = DecodeRune(in_, pos_, r)) {
          pos_ += len;
          continue;
        }
        begin_decoding();
        scratch_ += kReplacement;
        run = ++pos_;
        continue;
      }
      if (c < 0x20) {
        Fail("invalid character " + QuoteByte(static_cast<char>(c)) + " in string literal");
        return false;
      }
      begin_decoding();
      if (!Escape(scratch_)) return false;
      run = pos_;
    }
    return StopAtEnd();
  }

  // One escape; the cursor is on its backslash.
  bool Escape(std::string& out) {
    if (++pos_ >= in_.size()) return StopAtEnd();
    const char e = in_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        --pos_;
        Fail("invalid character " + QuoteByte(e) + " in string escape code");
        return false;
    }
    uint32_t r = 0;
    if (!Hex4(r)) return false;
    if (r >= 0xD800 && r < 0xE000) {
      uint32_t low = 0;
      const size_t save = pos_;
      if (r < 0xDC00 && pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        pos_ += 2;
        if (!Hex4(low)) return false;
      }
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        // Not a pair: the lone half reads as U+FFFD, and what follows is
        // read on its own.
        pos_ = save;
        r = 0xFFFD;
      }
    }
    zarq::base::strfmt::AppendRune(out, static_cast<int32_t>(r));
    return true;
  }

  std::string_view in_;
  Builder& out_;
  size_t pos_ = 0;
  // Whether each open container is an object, innermost last.
  std::vector<bool> open_;
  std::string scratch_;
  Error err_;
};

// The builder of Value trees: a repeated key of an object keeps its first
// place and its last value.
class ValueBuilder {
 public:
  void Open(bool object) { open_.push_back(Frame{object ? Value::Object() : Value::Array(), {}}); }
  void Key(std::string_view key) { open_.back().key.assign(key); }
  void String(std::string_view text) { Add(Value::String(std::string(text))); }
  void Number(std::string_view text) { Add(Value::NumberText(std::string(text))); }
  void Bool(bool v) { Add(Value::Bool(v)); }
  void Null() { Add(Value()); }
  void Close() {
    Value v = std::move(open_.back().value);
    open_.pop_back();
    // The key index served the reading only.
    if (v.is_object()) v.members();
    Add(std::move(v));
  }

  Value& result() { return result_; }

 private:
  struct Frame {
    Value value;
    std::string key;  // the key of the member being read (objects)
  };

  void Add(Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = open_.back();
    if (f.value.is_object()) {
      f.value.Set(std::move(f.key), std::move(v));
    } else {
      f.value.Append(std::move(v));
    }
  }

  std::vector<Frame> open_;
  Value result_;
};

}  // namespace zarq::base::json::internal
