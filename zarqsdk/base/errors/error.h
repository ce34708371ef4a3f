// The one error type of the code base.
//
// An error is a shared, immutable value with a text; a null reference means
// "no error". Every error of the system derives from ErrorBase: the
// application's catalogue entries, the SDK's coded errors and request
// failures, transport errors and the plain errors made here. Callers inspect
// an error by kind with As<T>() and walk causes with Unwrap().
//
// Thread-safety: error values are never changed after they are made, so they
// may be shared freely between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zarqsdk/base/errors/error_base.h"
#include "zarqsdk/base/strfmt/strfmt.h"

namespace zarq::base {

// A plain error with a fixed text.
Error NewError(std::string text);

// A plain error that wraps a cause: its text is `text`, Unwrap() gives `cause`.
Error WrapError(std::string text, Error cause);

// A plain error whose text is Sprintf(format, args...). A "%w" verb prints
// like "%v" and makes the error wrap that argument (the first such one).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const strfmt::Arg list[] = {strfmt::Arg(args)..., strfmt::Arg()};
  std::span<const strfmt::Arg> span(list, sizeof...(A));
  Error wrapped;
  for (size_t i = 0, n = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() &&
           std::string_view("+-# 0123456789.*").find(format[j]) != std::string_view::npos)
      ++j;
    if (j < format.size() && format[j] == 'w' && n < span.size() && !wrapped)
      wrapped = span[n].error();
    ++n;
    i = j;
  }
  return WrapError(strfmt::Format(format, span), std::move(wrapped));
}

// The error itself or the first error in its Unwrap() chain that is a T.
template <class T>
std::shared_ptr<const T> As(const Error& err) {
  for (Error e = err; e; e = e->Unwrap()) {
    if (auto t = std::dynamic_pointer_cast<const T>(e)) return t;
  }
  return nullptr;
}

// True when `target` is `err` or in its Unwrap() chain (compared by identity).
bool Is(const Error& err, const Error& target);

// The text of an error, or "<nil>" for none.
std::string ErrorText(const Error& err);

// The result of a call whose value means something together with its error:
// the bytes a stream moved before it failed, an operation's output record
// decoded as far as it went, the value a credential provider gave with its
// error. Every other fallible call returns std::expected<T, Error>, or a
// bare Error when it has no value (docs/architecture.md, "Results").
template <class T>
struct WithError {
  T value{};
  Error err;
};

}  // namespace zarq::base
