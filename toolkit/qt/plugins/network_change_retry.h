// Whether a web view loads an address again when the network changed under its load: the engine
// gives up a connection it is still making when an address of the machine comes or goes
// (net::ERR_NETWORK_CHANGED), though the same load a moment later would go through. Only the
// load the view started itself, at the address the engine accepted for it, is loaded again, and
// only while the view still waits for it: once it has loaded, or a navigation the view did not
// start (the page's own form post, link or script, a redirect, a reload, back or forward) took
// its place, a failure is the page's and is reported. So nothing a page sends is ever replaced
// by a plain load of its address. A load the view was asked for before its newest one is never
// loaded again, and its failure is reported as a stop: it is not the newer page's.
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

  // A load's number: one for each load the view is asked for.
  using Load = quint64;

  // The view is asked to load `url` and starts it; an earlier load is no longer waited for.
  Load Asked(const QUrl& url);
  // The engine's load signals posted before `load` was asked for have all come: what finishes
  // from now on is `load`'s. The view posts this as it asks, behind those signals.
  void Delivers(Load load);
  // A top-level navigation the engine accepts, at the address in the engine's own form (an
  // origin alone ends in "/", a default port is dropped). Only the view's own loads are typed.
  void Navigates(const QUrl& url, QWebEnginePage::NavigationType type);

  // What the view does with a top-level load that finished.
  struct Finish {
    enum Kind {
      kReport,     // reported as it is
      kEarlier,    // an earlier load's, whose place a newer one took: a failure is a stop
      kLoadAgain,  // not reported: at its turn, Again(load) says whether to load it again
    } kind = kReport;
    Load load = 0;  // a load again's
  };
  Finish Finished(const QUrl& url, bool ok, int errorCode);
  // The turn of a load again has come: the address to load, or nullopt when the view no longer
  // waits for `load`.
  std::optional<QUrl> Again(Load load) const;

 private:
  Load askedLoad_ = 0;
  Load deliveredLoad_ = 0;
  QUrl askedAddress_;
  QUrl acceptedAddress_;  // the engine's form of askedAddress_, once it accepted the load
  bool waiting_ = false;
  int loadsAgainLeft_ = 0;
};

}  // namespace toolkit
