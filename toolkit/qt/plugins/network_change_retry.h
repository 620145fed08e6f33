// Whether a web view loads an address again when the network changed under its load: the engine
// gives up a connection it is still making when an address of the machine comes or goes
// (net::ERR_NETWORK_CHANGED), though the same load a moment later would go through. Only the
// load the view started itself, for the address it was asked to load, is loaded again, and only
// while the view still waits for it: once it has loaded, or a navigation the view did not start
// (the page's own form post, link or script, a redirect, a reload, back or forward) took its
// place, a failure is the page's and is reported. So nothing a page sends is ever replaced by a
// plain load of its address.
#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <QtGlobal>
#include <optional>

namespace toolkit {

class NetworkChangeRetry {
 public:
  static constexpr int kNetworkChanged = -21;  // net::ERR_NETWORK_CHANGED
  static constexpr int kTimes = 3;

  // One load the view was asked for.
  using Load = quint64;

  // The view was asked to load `url` and starts it; an earlier load is no longer waited for.
  void Asked(const QUrl& url);
  // A top-level navigation the engine starts. Only the view's own loads are typed.
  void Navigates(QWebEnginePage::NavigationType type);
  // A top-level load finished at `url`. The load to start again once it is this one's turn, or
  // nullopt when what finished is to be reported.
  std::optional<Load> Finished(const QUrl& url, bool ok, int errorCode);
  // Whether `load` may still be started again now that its turn has come.
  bool Waits(Load load) const { return waiting_ && load == load_; }
  // The address the view was asked to load last.
  const QUrl& Address() const { return address_; }

 private:
  static bool SameAddress(const QUrl& a, const QUrl& b);

  QUrl address_;
  Load load_ = 0;
  bool waiting_ = false;
  int left_ = 0;
};

}  // namespace toolkit
