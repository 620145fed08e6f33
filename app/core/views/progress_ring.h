// A circular progress indicator: a turning arc while the value is unknown, else the arc of the
// fraction. It stands still while animations are off.
#pragma once

#include <QWidget>
#include <optional>

class QVariantAnimation;

class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressRing(int diameter = 36, int stroke = 4, QWidget* parent = nullptr);

  void setColor(const QColor& colour);
  // A fraction 0..1, or none for a turning ring.
  void setValue(std::optional<double> value);
  std::optional<double> value() const { return value_; }
  bool isSpinning() const;
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void syncSpin();

  int diameter_;
  int stroke_;
  QColor colour_;
  std::optional<double> value_;
  QVariantAnimation* spin_;
  double angle_ = 0;
};
