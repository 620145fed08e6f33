// The title bar of a page: an optional back arrow (the navigator's back action), the title, and
// actions at the trailing end.
#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

class AppBar : public QWidget {
  Q_OBJECT
 public:
  explicit AppBar(const QString& title = {}, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  // Shows a back arrow; pressing it runs the navigator's back action unless `onBack` is given.
  QToolButton* setBackButton(bool shown, std::function<void()> onBack = {});
  QToolButton* backButton() const { return back_; }
  // Adds a widget at the trailing end (owned), after the ones added before.
  void addAction(QWidget* action);
  void clearActions();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QHBoxLayout* row_;
  QToolButton* back_ = nullptr;
  QLabel* title_;
  QHBoxLayout* actions_;
  std::function<void()> onBack_;
};
