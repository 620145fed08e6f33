// A drop-down menu under a field: rows with a leading mark, a title and an optional second line,
// dividers between groups. Disabled rows show dimmed and cannot be chosen, by pointer or keys.
#pragma once

#include <QList>
#include <QVariant>
#include <optional>

#include "app/core/views/icons.h"
#include "app/core/views/popup.h"

class QVBoxLayout;

struct PickerItem {
  QString title;
  QString subtitle;
  std::optional<Icon> icon;  // leading mark
  std::optional<QColor> iconColor;
  bool disabled = false;
  bool divider = false;  // a line, not a row
  QVariant value;

  static PickerItem Divider() {
    PickerItem item;
    item.divider = true;
    return item;
  }
};

class PickerRow;

class PickerMenu : public Popup {
  Q_OBJECT
 public:
  explicit PickerMenu(QWidget* parent = nullptr);

  void setItems(const QList<PickerItem>& items);
  // Opens under `anchor` (above it when there is no room below), as wide as it.
  bool openBelow(QWidget* anchor);

  // The rows, dividers left out, in order.
  QList<PickerRow*> rows() const { return rows_; }

 signals:
  // Just before the menu closes with the chosen value.
  void chosen(const QVariant& value);

 protected:
  QRect contentRect(const QRect& area) const override;
  int openDurationMs() const override { return 0; }
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void choose(PickerRow* row);
  void moveCurrent(int step);

  QWidget* box_;
  QVBoxLayout* list_;
  QList<PickerRow*> rows_;
  QPointer<QWidget> anchor_;
  int current_ = -1;
};

class PickerRow : public QWidget {
  Q_OBJECT
 public:
  PickerRow(const PickerItem& item, QWidget* parent = nullptr);
  const PickerItem& item() const { return item_; }
  bool isDisabled() const { return item_.disabled; }
  void setCurrent(bool current);
  QSize sizeHint() const override;

 signals:
  void pressed(PickerRow* row);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  PickerItem item_;
  bool hover_ = false;
  bool current_ = false;
};
