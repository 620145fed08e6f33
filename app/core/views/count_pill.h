// A small red pill with a count; hidden while the count is 0. With a cap, counts above it read
// "<cap>+".
#pragma once

#include <QLabel>

class CountPill : public QLabel {
  Q_OBJECT
 public:
  explicit CountPill(QWidget* parent = nullptr);

  void setCount(int count);
  int count() const { return count_; }
  // 0: no cap.
  void setCap(int cap);

  static QString textFor(int count, int cap);

 private:
  int count_ = 0;
  int cap_ = 0;
};
