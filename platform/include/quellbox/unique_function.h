// A move-only callable, for closures that own what they carry (a command
// call, the promise a waiting task listens on). std::function needs copyable
// callables and std::move_only_function is C++23.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quellbox {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> && std::is_invocable_r_v<R, F&, Args...>)
      UniqueFunction(F&& f)  // NOLINT(google-explicit-constructor): reads like std::function
      : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const noexcept { return body_ != nullptr; }

  // Calling an empty function is a programming error, as with std::function.
  R operator()(Args... args) { return body_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F f) : f(std::move(f)) {}
    R call(Args... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::unique_ptr<Base> body_;
};

// One piece of work handed to another thread.
using Task = UniqueFunction<void()>;

}  // namespace quellbox
