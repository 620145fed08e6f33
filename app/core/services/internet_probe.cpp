#include "app/core/services/internet_probe.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QObject>
#include <coroutine>
#include <memory>

#include "app/core/config/build_config.h"

namespace {

constexpr int kProbeLookupMs = 5000;

// One lookup of the probe host, ended by its answer or by the time limit, whichever comes first.
struct LookupState {
  std::coroutine_handle<> waiter;
  bool finished = false;
  bool found = false;
};

void Finish(const std::shared_ptr<LookupState>& state) {
  if (state->finished) return;
  state->finished = true;
  if (state->waiter)
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [state] { state->waiter.resume(); }, Qt::QueuedConnection);
}

struct AwaitLookup {
  std::shared_ptr<LookupState> state;
  bool await_ready() const noexcept { return state->finished; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept { state->waiter = waiter; }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<bool> LookUpProbeHost(Scheduler& scheduler) {
  auto state = std::make_shared<LookupState>();
  QObject context;
  const int id = QHostInfo::lookupHost(QString::fromUtf8(build_config::kProbeHost), &context,
                                       [state](const QHostInfo& info) {
                                         state->found = !info.addresses().isEmpty();
                                         Finish(state);
                                       });
  std::unique_ptr<AppTimer> limit = scheduler.createTimer();
  limit->start(kProbeLookupMs, true, [state] { Finish(state); });
  // A named awaiter: GCC 12 destroys a temporary one in a co_await twice, and this one holds
  // a reference to the shared state.
  AwaitLookup lookup{state};
  co_await lookup;
  limit->stop();
  QHostInfo::abortHostLookup(id);
  co_return state->found;
}
