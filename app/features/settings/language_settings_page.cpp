/*
 * Offers the client's languages as tiles and marks the current one. A tap does nothing but set the
 * locale on the controller; the tiles never restyle themselves. The controller's change signal
 * schedules a rebuild, which makes new tiles with the mark moved and the texts in the new
 * language.
 */
#include "app/features/settings/language_settings_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/core/i18n/locale_controller.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/icons.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/theme.h"

namespace {

// One language: tinted, outlined and checked while it is the current one.
class LangTile : public QFrame {
 public:
  // The look is settled here for the tile's whole life, so a different selection needs a new tile.
  LangTile(const QString& label, bool selected, std::function<void()> onTap)
      : _onTap(std::move(onTap)), _selected(selected) {
    setProperty("kind", "card");
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    if (selected) {
      setStyleSheet(QString("QFrame { background: %1; border: 1.5px solid %2; }")
                        .arg(theme::cssColor(theme::withOpacity(theme::kPrimary, 0.14)),
                             theme::cssColor(QColor::fromRgba(theme::kPrimary))));
    }
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    auto* text = new QLabel(label);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName("langLabel");
    // QLabel is itself a QFrame, so the selected tile's "QFrame" rule would also draw its border
    // and tint around the text; this turns both off.
    text->setStyleSheet("border: none; background: transparent;");
    text->setFont(theme::font(theme::kBodySize, selected ? QFont::Bold : QFont::Normal));
    row->addWidget(text, 1);
    if (selected) row->addWidget(new IconView(Icon::kCheck, QColor::fromRgba(theme::kPrimary), 22));
  }
  bool selected() const { return _selected; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A press counts only if the left button is released inside the tile, so dragging off cancels
    // it. On a tile 300 wide, a release at x = 310 does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _onTap();
  }

 private:
  std::function<void()> _onTap;
  bool _selected;
};

}  // namespace

LanguageSettingsPage::LanguageSettingsPage(LocaleController& locale, QWidget* parent)
    : SettingsPageBase(true, parent), _locale(locale) {
  setObjectName("languageSettingsPage");
  connect(&locale, &LocaleController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

QWidget* LanguageSettingsPage::build() {
  const AppStrings& s = AppStrings::forLocale(_locale.appLocale());
  appBar()->setTitle(s[u"language_pack_title"]);

  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  QVBoxLayout* column = scroll->column();
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(8);
  auto* desc = new QLabel(s[u"language_pack_desc"]);
  desc->setTextFormat(Qt::PlainText);
  desc->setObjectName("languageDesc");
  desc->setWordWrap(true);
  desc->setProperty("kind", "muted");
  column->addWidget(desc);

  // The order here is the order on screen. The keys are looked up in the current language's
  // strings, so a new language needs an entry here as well as its text.
  const std::pair<AppLocale, const char16_t*> choices[] = {
      {AppLocale::zh, u"language_zh"}, {AppLocale::en, u"language_en"}, {AppLocale::es, u"language_es"}};
  LocaleController& l = _locale;
  for (const auto& [locale, key] : choices) {
    // A plain copy for the lambda, since capturing a structured binding is not allowed before
    // C++20.
    const AppLocale choice = locale;
    auto* tile = new LangTile(s[QStringView(key)], _locale.appLocale() == choice,
                              [&l, choice] { l.setLocale(choice); });
    // Gives each tile a name of its own, built from the locale's name, by which it can be found.
    tile->setObjectName("lang_" + AppLocaleLabel::name(choice));
    column->addWidget(tile);
  }
  column->addStretch();
  return scroll;
}
