// The app's one page stack. Pages fill it, one visible at a time; popups (dialogs, sheets, menus)
// float over the pages inside the window, above every page. Closing the top route closes the top
// popup when one is open, else the top page.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>

class QStackedWidget;
class Popup;

class Navigator : public QWidget {
  Q_OBJECT
 public:
  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // The navigator that holds w (w itself or its nearest ancestor), or null.
  static Navigator* of(QWidget* w);
  // Runs task once the event loop has finished the current work (a page being built shows its
  // dialogs this way, never during the build); not at all when guard is gone by then.
  static void afterFrame(QObject* guard, std::function<void()> task);

  // Replaces every page with this one (owned); open popups stay.
  void setRoot(QWidget* page);
  // Shows page (owned) over the current one.
  void push(QWidget* page);
  // Closes the top route: the top popup when one is open, else the top page, never the root.
  // False when there was nothing to close.
  bool pop();
  // The user's back action: as pop, but a popup the user may not dismiss stays open.
  bool maybePop();
  bool canPop() const;

  int pageCount() const;
  QWidget* topPage() const;
  QList<Popup*> popups() const;
  Popup* topPopup() const;

 signals:
  void stackChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class Popup;
  void attachPopup(Popup* popup);
  void detachPopup(Popup* popup);

  QStackedWidget* stack_;
  QList<QPointer<Popup>> popups_;
};
