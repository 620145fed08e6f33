// The home's bottom navigation bar: destinations with an icon and a label, one selected (icon
// and label in the accent colour, the others muted), each with an optional count badge on its
// icon.
#pragma once

#include <QList>
#include <QWidget>

#include "app/core/views/icons.h"

class CountPill;

class NavDestination : public QWidget {
  Q_OBJECT
 public:
  NavDestination(Icon icon, const QString& label, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  QString label() const { return label_; }
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  CountPill* badge() const { return badge_; }
  QSize sizeHint() const override { return {96, 64}; }

 signals:
  void pressed();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void placeBadge();
  Icon icon_;
  QString label_;
  bool selected_ = false;
  CountPill* badge_;
};

class BottomNavBar : public QWidget {
  Q_OBJECT
 public:
  explicit BottomNavBar(QWidget* parent = nullptr);

  int addDestination(Icon icon, const QString& label);
  void setLabel(int index, const QString& label);
  // The number on the destination's badge; 0 hides it.
  void setBadge(int index, int count);
  void setCurrentIndex(int index);
  int currentIndex() const { return current_; }
  NavDestination* destination(int index) const;
  int count() const { return static_cast<int>(destinations_.size()); }

 signals:
  // The user chose a destination (also the selected one).
  void destinationSelected(int index);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QList<NavDestination*> destinations_;
  int current_ = 0;
};
