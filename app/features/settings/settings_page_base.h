// The frame the settings screens share: a title bar over a body that is built anew from the
// controllers. Requests to rebuild are coalesced: however many notifications arrive in one turn
// of the event loop, the body is built once, after them.
#pragma once

#include <QPointer>
#include <QWidget>

class AppBar;
class QVBoxLayout;

class SettingsPageBase : public QWidget {
  Q_OBJECT
 public:
  // backArrow: pages pushed over another show the back arrow of the navigator.
  explicit SettingsPageBase(bool backArrow, QWidget* parent = nullptr);

  AppBar* appBar() const { return _bar; }
  QWidget* body() const { return _body; }
  // Builds the body now (tests and first show use it; screens call scheduleRebuild()).
  void rebuildNow();
  void scheduleRebuild();
  int buildCount() const { return _builds; }

 protected:
  // Sets the title and returns the new body (owned by the page from then on).
  virtual QWidget* build() = 0;

 private:
  AppBar* _bar;
  QVBoxLayout* _layout;
  QPointer<QWidget> _body;
  bool _pending = false;
  int _builds = 0;
};
