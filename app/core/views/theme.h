// The app's one dark theme: colours, type, radii, and the style sheet that gives Qt's widgets
// this look.
#pragma once

#include <QColor>
#include <QFont>
#include <QStringList>

class QWidget;

namespace theme {

// Surfaces, from the page up.
inline constexpr QRgb kBackground = 0xFF0F1722;
inline constexpr QRgb kSurface = 0xFF17212D;
inline constexpr QRgb kSurfaceHigh = 0xFF1F2C3B;
inline constexpr QRgb kSurfaceHighest = 0xFF2A394A;
inline constexpr QRgb kScrim = 0x99000000;

inline constexpr QRgb kPrimary = 0xFF4C9AFF;  // the accent
inline constexpr QRgb kOnPrimary = 0xFFFFFFFF;
inline constexpr QRgb kOnSurface = 0xFFFFFFFF;
inline constexpr QRgb kMuted = 0xB3FFFFFF;     // secondary text, 70 %
inline constexpr QRgb kDisabled = 0x61FFFFFF;  // 38 %
inline constexpr QRgb kOutline = 0xFF8796A8;
inline constexpr QRgb kOutlineVariant = 0xFF314152;

inline constexpr QRgb kError = 0xFFEF5350;
inline constexpr QRgb kOnError = 0xFFFFFFFF;
inline constexpr QRgb kSuccess = 0xFF4CAF50;
inline constexpr QRgb kWarning = 0xFFFF9800;
inline constexpr QRgb kDanger = 0xFFE53935;  // destructive buttons
inline constexpr QRgb kBadge = 0xFFE53935;
inline constexpr QRgb kAmberBackground = 0xFFFFE8A3;
inline constexpr QRgb kAmberText = 0xFF8A5A00;
inline constexpr QRgb kFieldBox = 0xFF295C85;
inline constexpr QRgb kDialogDark = 0xFF263238;  // dark blue-grey of the session dialog

// Type sizes in pixels.
inline constexpr int kCaptionSize = 11;
inline constexpr int kSmallSize = 12;
inline constexpr int kBodySize = 14;
inline constexpr int kTitleSize = 16;
inline constexpr int kLargeTitleSize = 20;
inline constexpr int kHeadlineSize = 24;

// Corner radii and sizes in pixels.
inline constexpr int kFieldRadius = 8;
inline constexpr int kCardRadius = 12;
inline constexpr int kDialogRadius = 20;
inline constexpr int kSheetRadius = 20;
inline constexpr int kAppBarHeight = 56;
inline constexpr int kNavBarHeight = 72;
inline constexpr int kContentMaxWidth = 560;

// The UI font in order of preference; WenQuanYi Micro Hei is the Chinese face installed here.
QStringList fontFamilies();
QFont font(int pixelSize = kBodySize, int weight = QFont::Normal);

QColor withOpacity(QRgb colour, double opacity);
// t = 0 gives a, t = 1 gives b.
QColor blend(const QColor& a, const QColor& b, double t);
QString cssColor(const QColor& colour);

QString styleSheet();
// Palette, font, style and style sheet for the whole application (the app owns the window).
void applyToApplication();

}  // namespace theme
