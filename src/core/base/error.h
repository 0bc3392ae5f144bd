// Error values: every operation that can fail returns a Result that holds
// either its value or an Error. The Error's message is composed once, by the
// code that saw the failure, and names the operation, the path and the
// reason ("open /var/lib/kuv/installed/hello/info: Permission denied");
// callers pass it up unchanged or add context only in front.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kuv {

class Error {
 public:
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), sysErrno_(sysErrno) {}

  const std::string& message() const { return message_; }
  // The system's error number, or 0 when the error did not come from a
  // system call.
  int sysErrno() const { return sysErrno_; }
  // "No such file or directory": the only error that means a path is absent.
  bool isNotFound() const;
  // "File exists": the only error that means a path is taken already.
  bool isExists() const;

 private:
  std::string message_;
  int sysErrno_;
};

// `E` is Error but where a caller must tell failures apart by more than
// their message.
template <typename T = void, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace kuv

// Evaluates a Result-returning expression and returns its error from the
// enclosing function when it failed.
#define KUV_TRY(expr)                                                              \
  do {                                                                             \
    if (auto kuvTryResult_ = (expr); !kuvTryResult_) return kuvTryResult_.error(); \
  } while (0)

// Evaluates a Result-returning expression; when it failed, returns its error
// from the enclosing function, and otherwise moves its value into `decl`,
// which declares a variable or names one:
//   KUV_TRY_ASSIGN(auto fd, sys::openRead(path));
// It stands for several statements, so the body of an `if` or a loop that
// is only this needs braces.
#define KUV_TRY_ASSIGN(decl, ...) \
  KUV_TRY_ASSIGN_(KUV_TRY_JOIN_(kuvTryAssign_, __LINE__), decl, __VA_ARGS__)
#define KUV_TRY_ASSIGN_(result, decl, ...) \
  auto result = (__VA_ARGS__);             \
  if (!result) return result.error();      \
  decl = std::move(result).value()
#define KUV_TRY_JOIN_(a, b) KUV_TRY_JOIN2_(a, b)
#define KUV_TRY_JOIN2_(a, b) a##b
