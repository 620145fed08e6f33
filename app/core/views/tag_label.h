// A small rounded label in bold small type: badges such as "Desktop", "Delete only", an expiry
// warning or a notice's kind.
#pragma once

#include <QLabel>

class TagLabel : public QLabel {
  Q_OBJECT
 public:
  TagLabel(const QString& text, const QColor& background, const QColor& foreground,
           int radius = 4, QWidget* parent = nullptr);
  void setColors(const QColor& background, const QColor& foreground);

 private:
  int radius_;
};
