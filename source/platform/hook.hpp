// A function value through which a lower layer calls a higher one (the
// progress line publishing into the setup status, the heartbeat starting the
// media tasks, the coordinator code reaching the model server). The higher
// layer binds it once at start-up, before any thread runs, so calls read it
// without a lock; it cannot be rebound by accident afterwards.
#pragma once

#include <functional>
#include <utility>

namespace tarvo {

template <typename Signature>
class Hook;

template <typename R, typename... Args>
class Hook<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  Hook() = default;
  // Bound from the start: the operation lives in this layer or below it.
  explicit Hook(Function initial) : function_(std::move(initial)), bound_(true) {}
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Binds the hook; a second bind is refused and changes nothing.
  [[nodiscard]] bool bind(Function function) {
    if (bound_) return false;
    function_ = std::move(function);
    bound_ = true;
    return true;
  }

  [[nodiscard]] bool bound() const { return static_cast<bool>(function_); }

  R operator()(Args... args) const { return function_(std::forward<Args>(args)...); }

  // For tests only: puts a fake in place and returns what was there, so the
  // test can put it back.
  Function replaceForTests(Function function) {
    return std::exchange(function_, std::move(function));
  }

 private:
  Function function_;
  bool bound_ = false;
};

}  // namespace tarvo
