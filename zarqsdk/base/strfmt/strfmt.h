// A printf-style formatter for the system's quoted format texts.
//
// The texts of this system ("Starting %v %v", "accepts %d arg(s), received
// %d", ...) are kept verbatim in the code and filled by this formatter, which
// follows the conventions those texts were written for:
//   %v natural form   %s text     %d decimal    %q quoted text   %x %X hex
//   %t true/false     %T type name %c character %p pointer       %%  percent
//   %e %f %g floats   %o %b octal, binary        %w like %v (see Errorf)
// with the flags "-+# 0", widths and precisions ("%-20s", "%08x", "%.3f").
// A verb without an argument prints "%!v(MISSING)"; a verb that does not fit
// its argument prints "%!d(string=abc)"; arguments left over are appended as
// "%!(EXTRA string=M, string=S)" (stored application ids depend on exactly
// these characters).
//
// Thread-safety: all functions are reentrant.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarqsdk/base/errors/error_base.h"

namespace zarq::base::strfmt {

// Anything with a String() method prints through it.
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// One formatter argument. It refers to the caller's value (texts are not
// copied), so an Arg must not outlive the call it is made for.
class Arg {
 public:
  enum class Kind {
    kAbsent,
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kError,
    kStrings,
    kPointer
  };

  Arg() = default;
  // Implicit on purpose: a call passes its values as they are.
  // NOLINTBEGIN(google-explicit-constructor)
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  Arg(bool v) : kind_(Kind::kBool), i_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v)
      : kind_(Kind::kInt), i_(v), type_(sizeof(T) == 1 ? "int8" : "int") {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::kUint), u_(v), type_(sizeof(T) == 1 ? "uint8" : "uint") {}
  Arg(char v) : kind_(Kind::kInt), i_(static_cast<unsigned char>(v)), type_("int32") {}
  Arg(double v) : kind_(Kind::kFloat), f_(v), type_("float64") {}
  Arg(float v) : kind_(Kind::kFloat), f_(v), type_("float32") {}
  Arg(const char* v) : kind_(v ? Kind::kString : Kind::kNil), s_(v ? v : ""), type_("string") {}
  Arg(std::string_view v) : kind_(Kind::kString), s_(v), type_("string") {}
  Arg(const std::string& v) : kind_(Kind::kString), s_(v), type_("string") {}
  Arg(const std::vector<std::string>& v) : kind_(Kind::kStrings), list_(&v), type_("[]string") {}
  template <class E>
  requires std::derived_from<E, ErrorBase> Arg(const std::shared_ptr<E>& e)
      : kind_(e ? Kind::kError : Kind::kNil), err_(e) {}
  template <class T>
  requires(Stringer<T> && !std::convertible_to<const T&, std::string_view>) Arg(const T& v)
      : kind_(Kind::kString),
        owned_(std::make_shared<std::string>(v.String())),
        type_(TypeNameOf<T>()) {
    s_ = *owned_;
  }
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Arg(T* p)
      : kind_(p ? Kind::kPointer : Kind::kNil),
        u_(reinterpret_cast<uintptr_t>(p)),
        type_("pointer") {}
  // NOLINTEND(google-explicit-constructor)

  // The same value printed under another type name (for %T and the markers).
  static Arg Typed(std::string_view type_name, Arg value) {
    value.type_ = type_name;
    return value;
  }

  Kind kind() const { return kind_; }
  bool absent() const { return kind_ == Kind::kAbsent; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  std::string_view string_value() const { return s_; }
  const std::vector<std::string>& strings_value() const { return *list_; }
  // The error argument, or null when this is not an error.
  const Error& error() const { return err_; }
  std::string type_name() const;

 private:
  template <class T>
  static std::string_view TypeNameOf() {
    if constexpr (requires { T::kTypeName; }) {
      return T::kTypeName;
    } else {
      return "string";
    }
  }

  Kind kind_ = Kind::kAbsent;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const std::vector<std::string>* list_ = nullptr;
  Error err_;
  std::shared_ptr<std::string> owned_;
  std::string_view type_;
};

// Formats `format` with the arguments.
std::string Format(std::string_view format, std::span<const Arg> args);

// Go's strconv.Quote: a double-quoted text with escapes for quotes,
// backslashes, control characters, invalid UTF-8 and non-printable runes.
std::string Quote(std::string_view text);

// Shortest decimal form of a float as "%v" prints it ("1e+06", "0.5").
std::string FormatFloatShortest(double value);

// Number of UTF-8 runes in a text (an invalid byte counts as one rune).
size_t RuneCount(std::string_view text);

// Appends the UTF-8 encoding of a rune; an invalid one as U+FFFD.
void AppendRune(std::string& out, int32_t r);

}  // namespace zarq::base::strfmt

namespace zarq::base {

// Formats `format` with the arguments; see zarq::base::strfmt.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return strfmt::Format(format, {});
  } else {
    const strfmt::Arg list[] = {strfmt::Arg(args)...};
    return strfmt::Format(format, list);
  }
}

}  // namespace zarq::base
