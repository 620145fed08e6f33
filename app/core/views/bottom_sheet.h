// A modal sheet that rises from the bottom of the window. Its height follows its content within
// a range of the window height measured when it opens; the content scrolls beyond that.
#pragma once

#include "app/core/views/popup.h"

class QScrollArea;

class BottomSheet : public Popup {
  Q_OBJECT
 public:
  explicit BottomSheet(QWidget* parent = nullptr);

  // The sheet's content (owned).
  void setBody(QWidget* body);
  // Fractions of the window height; 0.48 and 0.82 unless set.
  void setHeightRange(double minFraction, double maxFraction);

 protected:
  QRect contentRect(const QRect& area) const override;
  int openDurationMs() const override { return 250; }
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* frame_;
  QScrollArea* scroll_;
  double minFraction_ = 0.48;
  double maxFraction_ = 0.82;
  int openedHeight_ = 0;
};
