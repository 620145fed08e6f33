// A collapsible explanation at the head of a list: an information icon, a title in the accent
// colour and a compact Expand/Collapse button; the body sits in a lightly tinted box that fades
// in and out over 200 ms.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QGraphicsOpacityEffect;

class AboutBox : public QWidget {
  Q_OBJECT
 public:
  explicit AboutBox(QWidget* parent = nullptr);

  void setTexts(const QString& title, const QString& body, const QString& expandLabel,
                const QString& collapseLabel);
  // Body size above the theme's small body text (12 px); 1 for the screens that ask for it.
  void setBodySizeOffset(int pixels);
  void setExpanded(bool expanded);
  bool isExpanded() const { return expanded_; }

  QPushButton* toggleButton() const { return toggle_; }
  QWidget* bodyBox() const { return bodyBox_; }

 signals:
  // The user flipped it.
  void toggled(bool expanded);

 private:
  void syncLabels();

  QLabel* title_;
  QPushButton* toggle_;
  QWidget* bodyBox_;
  QLabel* body_;
  QGraphicsOpacityEffect* fade_;
  QString expandLabel_;
  QString collapseLabel_;
  bool expanded_ = false;
};
