// An on/off switch. A click flips it and emits clicked(checked); setChecked (the page showing the
// controller's value) moves it without a click.
#pragma once

#include <QAbstractButton>

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(double position READ position WRITE setPosition)
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);

  QSize sizeHint() const override { return {52, 32}; }
  double position() const { return position_; }
  void setPosition(double position);

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  double position_ = 0;  // 0 off .. 1 on
  bool hover_ = false;
};
