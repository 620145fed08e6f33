// The one-line footer with the operator's public filing number (a constant of the build).
#pragma once

#include <QLabel>
#include <QMargins>

class IcpFooter : public QLabel {
  Q_OBJECT
 public:
  // space: the room left around the line.
  explicit IcpFooter(QMargins space, QWidget* parent = nullptr);
};
