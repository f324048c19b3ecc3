// A channel that carries at most one value from one sender to one receiver. Unlike a bare
// one-shot cell, each side learns when the other has gone: a send fails once the receiver is
// dropped, and a receiver learns that the sender was dropped without sending.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quarn::runtime {

template <typename T>
struct ValueChannelState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

template <typename T>
class ValueSender {
 public:
  explicit ValueSender(std::shared_ptr<ValueChannelState<T>> state) : state_(std::move(state)) {}
  ValueSender(ValueSender&&) noexcept = default;
  ValueSender& operator=(ValueSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ValueSender() { close(); }

  // false, and the value dropped, when the receiver has gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->cv.notify_all();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<ValueChannelState<T>> state_;
};

template <typename T>
class ValueReceiver {
 public:
  explicit ValueReceiver(std::shared_ptr<ValueChannelState<T>> state) : state_(std::move(state)) {}
  ValueReceiver(ValueReceiver&&) noexcept = default;
  ValueReceiver& operator=(ValueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ValueReceiver() { close(); }

  enum class Outcome { value, closed, stopped };

  // Waits until the value arrives, the sender goes without sending, or a stop is requested.
  Outcome wait(std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, stop, [&] { return state_->value.has_value() || !state_->sender_alive; });
    if (state_->value) return Outcome::value;
    return state_->sender_alive ? Outcome::stopped : Outcome::closed;
  }

  // The value after wait() answered Outcome::value.
  T take() {
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->value);
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_.reset();
  }
  std::shared_ptr<ValueChannelState<T>> state_;
};

template <typename T>
std::pair<ValueSender<T>, ValueReceiver<T>> make_value_channel() {
  auto state = std::make_shared<ValueChannelState<T>>();
  return {ValueSender<T>(state), ValueReceiver<T>(state)};
}

}  // namespace quarn::runtime
