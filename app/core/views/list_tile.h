// A row of a settings-style list: a leading icon, a title with an optional second line, and a
// trailing widget (a switch, a value, a badge) with an optional chevron. Tapping an enabled row
// emits clicked(); so do Enter and Space when it has the focus.
#pragma once

#include <QWidget>
#include <optional>

#include "app/core/views/icons.h"

class QHBoxLayout;
class QLabel;
class IconView;

class ListTile : public QWidget {
  Q_OBJECT
 public:
  explicit ListTile(QWidget* parent = nullptr);

  void setIcon(std::optional<Icon> icon, const QColor& colour = QColor());
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  // Widgets at the trailing end (owned), in call order, before the chevron.
  void addTrailing(QWidget* widget);
  void setChevron(bool shown);
  // Rows that only hold a switch or a value are not clickable themselves.
  void setClickable(bool clickable);

  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  IconView* icon_;
  QLabel* title_;
  QLabel* subtitle_;
  QHBoxLayout* trailing_;
  IconView* chevron_;
  bool clickable_ = true;
  bool hover_ = false;
};
