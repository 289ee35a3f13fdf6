#include "http/loop_alarm.hpp"

#include <boost/asio/post.hpp>

namespace quenlor::http {

LoopAlarm::LoopAlarm(const boost::asio::any_io_executor& loop, std::function<void()> due)
    : loop_(loop), due_(std::move(due)) {
  timer_.emplace(loop_);
}

void LoopAlarm::at(Clock::time_point when) {
  std::lock_guard guard(lock_);
  if (closed_ || (wanted_ && *wanted_ <= when)) return;
  wanted_ = when;
  boost::asio::post(loop_, [this] { arm(); });
}

void LoopAlarm::arm() {
  Clock::time_point when;
  {
    std::lock_guard guard(lock_);
    if (closed_ || !wanted_) return;
    when = *wanted_;
  }
  // A wait set for a later time ends as cancelled; the one set here stands.
  timer_->expires_at(when);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
}

void LoopAlarm::fire() {
  {
    std::lock_guard guard(lock_);
    if (closed_ || !wanted_ || Clock::now() < *wanted_) return;  // an earlier wait, overtaken
    wanted_.reset();
  }
  due_();
}

void LoopAlarm::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  timer_.reset();
}

}  // namespace quenlor::http
