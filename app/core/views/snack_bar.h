// A short message at the bottom of the window, over everything, gone after a few seconds. A new
// message replaces the one showing.
#pragma once

#include <QLabel>
#include <memory>

class AppTimer;
class Scheduler;

class SnackBar : public QLabel {
  Q_OBJECT
 public:
  static constexpr int kShowMs = 4000;

  // Shows text in the navigator that holds `anywhere`; null when there is none.
  static SnackBar* show(QWidget* anywhere, const QString& text, Scheduler& scheduler);
  static SnackBar* show(QWidget* anywhere, const QString& text);
  ~SnackBar() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBar(QWidget* navigator);
  void place();

  std::unique_ptr<AppTimer> timer_;
};
