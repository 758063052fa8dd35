// Results as values: a value or an Error carrying the English text for the user.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorva {

// A failure of a file or folder of this machine as it was made: the step,
// the item and the system's error number, for a page that says it in its own
// language (the error's text says it in English).
struct LocalFault {
  enum class Step : std::uint8_t { Create, Read, Write, Save };
  Step step = Step::Create;
  std::string path;
  int error = 0;  // an errno value; ELOOP for a symbolic link refused
  friend bool operator==(const LocalFault&, const LocalFault&) = default;
};

// An error value. `text` is the user-facing English text (contract where a
// subsystem says so); `code` is an optional numeric classification owned by the
// subsystem that made the error (an errno value, a network failure's kind, a
// class given where the failure was made: error_kind.hpp), 0 when none;
// `local` the fault of a local file or folder where the failure is one
// (`core::fail_local`). A context put in front of the text keeps both.
struct Error {
  std::string text;
  int code = 0;
  std::optional<LocalFault> local{};

  Error() = default;
  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}

  // The same error with "<context>: " put in front of its text.
  Error with_context(std::string_view context) const {
    Error e(std::string(context) + ": " + text, code);
    e.local = local;
    return e;
  }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Shorthand for returning an Error from a function that returns Result<T>.
inline Unexpected<Error> fail(std::string text, int code = 0) {
  return {Error(std::move(text), code)};
}

// Expected<T, E>: holds a T or an E. Accessing the wrong side is a bug (asserted).
template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }
  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

}  // namespace zorva

// Propagates the error of a Result expression; yields its value otherwise.
//   auto v = ZORVA_TRY(read_file(path));
#define ZORVA_TRY(expr)                                              \
  ({                                                                 \
    auto&& zorva_try_r_ = (expr);                                    \
    if (!zorva_try_r_.has_value())                                   \
      return ::zorva::unexpected(std::move(zorva_try_r_).error());   \
    std::move(zorva_try_r_).value();                                 \
  })

// The same inside a coroutine.
#define ZORVA_CO_TRY(expr)                                              \
  ({                                                                    \
    auto&& zorva_try_r_ = (expr);                                       \
    if (!zorva_try_r_.has_value())                                      \
      co_return ::zorva::unexpected(std::move(zorva_try_r_).error());   \
    std::move(zorva_try_r_).value();                                    \
  })
