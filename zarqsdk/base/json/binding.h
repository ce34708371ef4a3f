// Binding of C++ records to JSON, with the rules of the system's files.
//
// A record lists its members once, in file order:
//
//   struct Settings {
//     std::string workspace;
//     std::optional<int> limit;
//     static constexpr std::string_view kTypeName = "Settings";
//     static constexpr auto kJsonFields = std::make_tuple(
//         zarq::base::json::Field("workspace", &Settings::workspace),
//         zarq::base::json::Field("limit", &Settings::limit, zarq::base::json::kOmitEmpty));
//   };
//
// Reading (Decode, Unmarshal): a JSON key selects the member of exactly that
// name, else the first whose name matches without regard to ASCII letter
// case; unknown keys are ignored; members absent from the text are left as
// they were; null leaves a scalar alone and clears an optional, a list or a
// map. A value of the wrong type is a type error: decoding goes on with the
// other members and the first type error is returned. Malformed text is a
// syntax error and changes nothing.
//
// Writing (Encode, Marshal): members in declaration order; kOmitEmpty drops
// false, zero, "", unset optionals and empty lists and maps; a plain vector
// is written as a list, an unset optional vector as null; map keys sorted.
//
// Supported member types: bool, integers, double, std::string, Value,
// std::optional<T>, std::shared_ptr<T>, std::vector<T>,
// std::map<std::string, T> and bound records.
#pragma once

#include <charconv>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/base/json/json.h"

namespace zarq::base::json {

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <class R, class M>
struct FieldDef {
  std::string_view name;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view name, M R::*member, unsigned flags = kNone) {
  return {name, member, flags};
}

template <class T>
concept Record = requires {
  T::kJsonFields;
};

// A JSON value that does not fit the member it was read into.
class UnmarshalTypeError final : public ErrorBase {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string field)
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}
  std::string Error() const override {
    if (field_.empty()) return "json: cannot unmarshal " + value_ + " into value of type " + type_;
    return "json: cannot unmarshal " + value_ + " into field " + field_ + " of type " + type_;
  }
  std::string TypeName() const override { return "*json.UnmarshalTypeError"; }
  const std::string& field() const { return field_; }

 private:
  std::string value_, type_, field_;
};

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
std::string TypeNameOf() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::integral<T>) {
    return std::is_signed_v<T> ? "int" : "uint";
  } else if constexpr (std::floating_point<T>) {
    return "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsShared<T>::value) {
    return "*" + TypeNameOf<typename T::element_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeNameOf<typename T::mapped_type>();
  } else if constexpr (requires { T::kTypeName; }) {
    return std::string(T::kTypeName);
  } else {
    return "value";
  }
}

inline bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decoding state: the first type error and the path of the current member.
struct DecodeState {
  Error first;
  std::string field;
  void Fail(const Value& v, std::string type) {
    if (first) return;
    std::string what(v.KindName());
    if (v.is_number()) what += " " + v.text();
    first = std::make_shared<UnmarshalTypeError>(std::move(what), std::move(type), field);
  }
};

template <class T>
void DecodeInto(const Value& v, T& out, DecodeState& st);

template <Record R>
void DecodeRecord(const Value& v, R& out, DecodeState& st) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    st.Fail(v, TypeNameOf<R>());
    return;
  }
  const std::string saved = st.field;
  for (const Member& m : v.members()) {
    bool done = false;
    auto try_field = [&](auto& f, bool fold) {
      if (done) return;
      if (fold ? KeyEqualFold(f.name, m.key) : f.name == m.key) {
        done = true;
        if constexpr (requires { R::kTypeName; }) {
          st.field =
              (saved.empty() ? std::string(R::kTypeName) : saved) + "." + std::string(f.name);
        } else {
          st.field = (saved.empty() ? std::string() : saved + ".") + std::string(f.name);
        }
        DecodeInto(m.value, out.*(f.member), st);
      }
    };
    std::apply([&](auto&... f) { (try_field(f, false), ...); }, R::kJsonFields);
    std::apply([&](auto&... f) { (try_field(f, true), ...); }, R::kJsonFields);
  }
  st.field = saved;
}

template <class T>
void DecodeInto(const Value& v, T& out, DecodeState& st) {
  if constexpr (std::same_as<T, Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    DecodeInto(v, *out, st);
  } else if constexpr (IsShared<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out = std::make_shared<typename T::element_type>();
    DecodeInto(v, *out, st);
  } else if constexpr (std::same_as<T, bool>) {
    if (v.is_null()) return;
    if (v.is_bool())
      out = v.bool_value();
    else
      st.Fail(v, "bool");
  } else if constexpr (std::integral<T>) {
    if (v.is_null()) return;
    if (!v.is_number()) {
      st.Fail(v, TypeNameOf<T>());
      return;
    }
    T parsed{};
    const std::string& t = v.text();
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec != std::errc() || p != t.data() + t.size()) {
      st.Fail(v, TypeNameOf<T>());
      return;
    }
    out = parsed;
  } else if constexpr (std::floating_point<T>) {
    if (v.is_null()) return;
    auto d = v.AsDouble();
    if (!v.is_number() || !d) {
      st.Fail(v, "float64");
      return;
    }
    out = static_cast<T>(*d);
  } else if constexpr (std::same_as<T, std::string>) {
    if (v.is_null()) return;
    if (v.is_string())
      out = v.text();
    else
      st.Fail(v, "string");
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      st.Fail(v, TypeNameOf<T>());
      return;
    }
    out.resize(v.items().size());
    for (size_t i = 0; i < v.items().size(); ++i) DecodeInto(v.items()[i], out[i], st);
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) {
      st.Fail(v, TypeNameOf<T>());
      return;
    }
    for (const Member& m : v.members()) {
      typename T::mapped_type& slot = out[m.key];
      DecodeInto(m.value, slot, st);
    }
  } else if constexpr (Record<T>) {
    DecodeRecord(v, out, st);
  } else {
    static_assert(sizeof(T) == 0, "type is not bound to JSON");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, bool> || IsOptional<T>::value || IsShared<T>::value) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::same_as<T, Value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
Value EncodeValue(const T& v) {
  if constexpr (std::same_as<T, Value>) {
    return v;
  } else if constexpr (std::same_as<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_signed_v<T>)
      return Value::Int(v);
    else
      return Value::Uint(v);
  } else if constexpr (std::floating_point<T>) {
    return Value::Double(v);
  } else if constexpr (std::same_as<T, std::string>) {
    return Value::String(v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return v ? EncodeValue(*v) : Value();
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::Array();
    for (const auto& item : v) out.Append(EncodeValue(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Value out = Value::Object();
    for (const auto& [k, item] : v) out.Set(k, EncodeValue(item));
    return out;
  } else if constexpr (Record<T>) {
    Value out = Value::Object();
    std::apply(
        [&](const auto&... f) {
          auto put = [&](const auto& fd) {
            const auto& m = v.*(fd.member);
            if ((fd.flags & kOmitEmpty) && IsEmpty(m)) return;
            out.members().push_back(Member{std::string(fd.name), EncodeValue(m)});
          };
          (put(f), ...);
        },
        T::kJsonFields);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type is not bound to JSON");
  }
}

}  // namespace internal

// True when two keys are equal but for the case of ASCII letters (the
// binding's second way of matching a key).
using internal::KeyEqualFold;

// Reads a parsed value into `out`; returns the first type error or none.
template <class T>
Error Decode(const Value& v, T& out) {
  internal::DecodeState st;
  internal::DecodeInto(v, out, st);
  return st.first;
}

// Parses and reads a JSON text into `out`: a SyntaxError (nothing changed)
// or an UnmarshalTypeError (the other members read), or none.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  return Decode(*parsed, out);
}

template <class T>
Value Encode(const T& v) {
  return internal::EncodeValue(v);
}

// The JSON text of a value, laid out as `options` say.
template <class T>
std::string Marshal(const T& v, const WriteOptions& options = {}) {
  return Write(Encode(v), options);
}

}  // namespace zarq::base::json
