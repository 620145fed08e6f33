// What an elevated client does with drags from other programs: nothing. Any X client on the
// display may forge a drag, and a page that takes a dropped file gets it from the engine's
// browser side, which runs as root.
#pragma once

#include <QObject>

class QWindow;

namespace toolkit {

// While it lives, no window, widget or web view of the application sees a drag or a drop: an
// event filter on the application swallows them before their window does, so Qt answers every
// XDND position "not accepted" and a drop "not done", and never asks the source for its data.
// Every X window of the application also stops advertising XdndAware, so a source that keeps to
// the protocol offers it nothing; the filter holds against one that does not.
class DropRefusal : public QObject {
 public:
  // The application must exist; its windows from before are covered too.
  explicit DropRefusal(QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void Unadvertise(QWindow* window);
};

}  // namespace toolkit
