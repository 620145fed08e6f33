// The connect screen's look: the rounded field box around its pickers and user row, the ripple
// it shows while pressed, and the status logo with its transport pill and breathing.
#pragma once

#include <QColor>
#include <QWidget>
#include <optional>

#include "app/core/models/model_enums.h"
#include "app/core/models/vpn_status.h"

class AppStrings;
class ElidedLabel;
class QLabel;
class QVariantAnimation;

// Paints a circle grown from the top-right corner; at progress 1 it covers the whole box.
class CornerExpandPainter {
 public:
  CornerExpandPainter(double progress, QColor colour) : progress(progress), colour(colour) {}
  void paint(QPainter& painter, const QSizeF& size) const;
  bool shouldRepaint(const CornerExpandPainter& old) const {
    return old.progress != progress || old.colour != colour;
  }
  double progress;
  QColor colour;
};

class ConnectFieldBox : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor background READ background WRITE setBackground)

 public:
  static constexpr QRgb kRippleColor = 0x2EFFFFFF;

  ConnectFieldBox(QWidget* content, bool enabled, QWidget* parent = nullptr);
  bool boxEnabled() const { return _enabled; }
  bool hovered() const { return _hover; }
  double pressProgress() const;
  QColor background() const { return _shownBg; }
  void setBackground(const QColor& colour);
  // The background the box is heading to.
  QColor _bg() const;

  void _onDown();
  void _onUp();
  void _onCancel() { _onUp(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void _syncBg();
  void _watch(QObject* object);

  bool _enabled;
  bool _hover = false;
  QVariantAnimation* _press;
  QWidget* _ripple;
  QColor _shownBg;
};

class ConnectStatusLogo : public QWidget {
  Q_OBJECT

 public:
  // assetsDir: the app's asset folder, where "brand/status_logo_template.png" lies; without
  // it (or the image) a shield stands in.
  ConnectStatusLogo(VpnStatus status, std::optional<QString> transport, VpnProtocol protocol,
                    const AppStrings& texts, const QString& assetsDir = QString(),
                    QWidget* parent = nullptr);
  static QString _logoPath(const QString& assetsDir);
  // The screen's rebuild: new inputs into the same logo.
  void setInputs(VpnStatus status, std::optional<QString> transport, VpnProtocol protocol,
                 const AppStrings& texts);

  bool isBreathing() const;
  bool hasLogoImage() const { return !_template.isNull(); }
  double breath() const;
  QColor drawingColor() const;
  // The transport pill's text, or none when no pill is shown.
  std::optional<QString> pillText() const;

  static QColor _baseColor(VpnStatus status);
  static double _opacity(VpnStatus status, double t);
  static std::optional<QString> _transportLabel(VpnStatus status,
                                                const std::optional<QString>& transport,
                                                VpnProtocol protocol, const AppStrings& texts);

 private:
  void _syncBreath();
  void _redraw();

  VpnStatus _status;
  std::optional<QString> _transport;
  VpnProtocol _protocol;
  const AppStrings* _texts;
  QVariantAnimation* _breath;
  QImage _template;
  QLabel* _logo;
  ElidedLabel* _text;
  QLabel* _pill;
};
