#include "tests/app_testing/manual_scheduler.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <algorithm>
#include <limits>

class ManualScheduler::Timer final : public AppTimer {
 public:
  explicit Timer(ManualScheduler* owner) : owner_(owner) { owner_->timers_.push_back(this); }
  ~Timer() override {
    if (owner_) std::erase(owner_->timers_, this);
  }
  void start(int intervalMs, bool singleShot, std::function<void()> onTimeout) override {
    interval_ = std::max(0, intervalMs);
    singleShot_ = singleShot;
    callback_ = std::move(onTimeout);
    due_ = owner_ ? owner_->nowMs_ + interval_ : 0;
    active_ = true;
  }
  void stop() override { active_ = false; }
  bool isActive() const override { return active_; }

  ManualScheduler* owner_;
  qint64 interval_ = 0;
  qint64 due_ = 0;
  bool singleShot_ = true;
  bool active_ = false;
  std::function<void()> callback_;
};

namespace {

// Runs posted events until none is left, including those they post in turn (a reply that
// resumes a coroutine that sends the next call), so a test sees each chain through at once.
void Drain() {
  auto* dispatcher = QAbstractEventDispatcher::instance();
  for (int i = 0; i < 1000; ++i) {
    QCoreApplication::sendPostedEvents();
    if (!dispatcher || !dispatcher->processEvents(QEventLoop::AllEvents)) break;
  }
}

}  // namespace

ManualScheduler::ManualScheduler(QDateTime start) : start_(std::move(start)) {}

ManualScheduler::~ManualScheduler() {
  for (Timer* t : timers_) t->owner_ = nullptr;
}

QDateTime ManualScheduler::now() const { return start_.addMSecs(nowMs_); }

std::unique_ptr<AppTimer> ManualScheduler::createTimer() { return std::make_unique<Timer>(this); }

void ManualScheduler::advance(qint64 ms) {
  const qint64 end = nowMs_ + std::max<qint64>(0, ms);
  for (;;) {
    Drain();
    Timer* next = nullptr;
    for (Timer* t : timers_) {
      if (t->active_ && t->due_ <= end && (!next || t->due_ < next->due_)) next = t;
    }
    if (!next) break;
    nowMs_ = std::max(nowMs_, next->due_);
    if (next->singleShot_) {
      next->active_ = false;
    } else {
      next->due_ = nowMs_ + std::max<qint64>(1, next->interval_);
    }
    // The callback may delete or restart the timer; keep a copy of what to call.
    auto callback = next->callback_;
    if (callback) callback();
  }
  nowMs_ = end;
  Drain();
}

int ManualScheduler::activeTimers() const {
  return static_cast<int>(std::count_if(timers_.begin(), timers_.end(),
                                        [](const Timer* t) { return t->active_; }));
}
