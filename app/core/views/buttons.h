// The kit's buttons: the theme's style sheet draws each kind.
#pragma once

#include <QPushButton>
#include <QToolButton>
#include <optional>

#include "app/core/views/icons.h"

enum class ButtonKind { kFilled, kText, kOutlined, kDanger, kCompact };

QPushButton* makeButton(const QString& text, ButtonKind kind, std::optional<Icon> icon = {},
                        QWidget* parent = nullptr);
// A round icon button with its tooltip.
QToolButton* makeIconButton(Icon icon, const QString& toolTip, const QColor& colour,
                            QWidget* parent = nullptr, int iconSize = 24);
