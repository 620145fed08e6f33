/*
 * Lays out the language row and the switches from the current values of the two controllers. The
 * page holds no copy of a setting: a switch writes straight to the app controller, the language
 * row pushes its own screen, and a change signal from either controller schedules a rebuild that
 * reads everything again.
 */
#include "app/features/settings/general_settings_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/core/i18n/locale_controller.h"
#include "app/core/state/app_controller.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/list_tile.h"
#include "app/core/views/navigator.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/tag_label.h"
#include "app/core/views/theme.h"
#include "app/core/views/toggle_switch.h"
#include "app/features/settings/language_settings_page.h"

namespace {

// The language in its own name.
QString ownName(AppLocale locale) {
  // Without a default case, compilers can warn when a new locale is missing here; the empty string
  // below covers values outside the enum.
  switch (locale) {
    case AppLocale::zh: return QStringLiteral("中文");
    case AppLocale::en: return QStringLiteral("English");
    case AppLocale::es: return QStringLiteral("Español");
  }
  return {};
}

// Puts tag right after the row's title, on the title's line.
void putAfterTitle(ListTile* tile, QWidget* tag) {
  QLabel* title = tile->titleLabel();
  for (int i = 0; i < tile->layout()->count(); ++i) {
    QLayout* texts = tile->layout()->itemAt(i)->layout();
    // Items that are plain widgets give a null layout, and indexOf is negative when the title is
    // not directly in this one; both are passed over.
    if (!texts || texts->indexOf(title) < 0) continue;
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    auto* box = qobject_cast<QBoxLayout*>(texts);
    // The index is read before the title is taken out, so the new line lands in the same place.
    // With the title at 0 and a subtitle at 1, the line goes in at 0 and the subtitle is back at
    // 1.
    const int at = box->indexOf(title);
    box->removeWidget(title);
    title->setWordWrap(false);
    line->addWidget(title);
    line->addWidget(tag, 0, Qt::AlignVCenter);
    // Takes up the spare width, so the tag stays next to the title instead of drifting to the
    // right.
    line->addStretch();
    box->insertLayout(at, line);
    return;
  }
  // Reached only when no nested layout holds the title; the tag is then shown at the row's end
  // rather than lost.
  tile->addTrailing(tag);
}

}  // namespace

GeneralSettingsPage::GeneralSettingsPage(AppController& controller, LocaleController& locale,
                                         QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller), _locale(locale) {
  setObjectName("generalSettingsPage");
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  connect(&locale, &LocaleController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

QWidget* GeneralSettingsPage::build() {
  const AppStrings& s = AppStrings::forLocale(_locale.appLocale());
  appBar()->setTitle(s[u"general_settings"]);

  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  QVBoxLayout* column = scroll->column();
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(8);

  auto* language = new ListTile;
  language->setObjectName("generalLanguage");
  language->setIcon(Icon::kGlobe, QColor::fromRgba(theme::kPrimary));
  language->setTitle(s[u"language_pack"]);
  auto* current = new QLabel(ownName(_locale.appLocale()));
  current->setTextFormat(Qt::PlainText);
  current->setObjectName("generalLanguageValue");
  current->setProperty("kind", "muted");
  language->addTrailing(current);
  language->setChevron(true);
  // Capturing this reference binds the lambda to the controller itself, not to the local name, so
  // it stays valid after build() returns as long as the controller lives. The same holds for c
  // below.
  LocaleController& l = _locale;
  connect(language, &ListTile::clicked, this, [this, &l] {
    if (Navigator* nav = Navigator::of(this)) nav->push(new LanguageSettingsPage(l));
  });
  column->addWidget(language);

  AppController& c = _controller;
  auto addSwitch = [&](const QString& name, const QString& title, const QString& subtitle,
                       bool on, std::function<void(bool)> flip, QWidget* titleTag) {
    auto* tile = new ListTile;
    tile->setObjectName(name);
    tile->setTitle(title);
    tile->setSubtitle(subtitle);
    // The row takes no clicks itself; the setting changes through the switch alone.
    tile->setClickable(false);
    // Done before the switch is added, so that a tag falling back to the trailing side comes ahead
    // of it.
    if (titleTag) putAfterTitle(tile, titleTag);
    auto* toggle = new ToggleSwitch;
    toggle->setObjectName(name + "Switch");
    toggle->setChecked(on);
    // The switch is new at each rebuild, so its position is set together with its state: 1 for on,
    // 0 for off.
    toggle->setPosition(on ? 1 : 0);
    // flip receives the switch's new value and passes it to the controller's setter.
    connect(toggle, &ToggleSwitch::clicked, this, flip);
    tile->addTrailing(toggle);
    column->addWidget(tile);
  };
  addSwitch("generalExternalControl", s[u"external_control"], s[u"external_control_desc"],
            c.externalControlEnabled(), [&c](bool v) { c.setExternalControlEnabled(v); }, nullptr);
  addSwitch("generalAutoConnect", s[u"auto_connect"], s[u"auto_connect_desc"],
            c.autoConnectOnLaunch(), [&c](bool v) { c.setAutoConnectOnLaunch(v); }, nullptr);
  auto* desktop = new TagLabel(s[u"desktop_only"], theme::withOpacity(theme::kPrimary, 0.18),
                               QColor::fromRgba(theme::kPrimary));
  desktop->setObjectName("generalDesktopTag");
  addSwitch("generalTray", s[u"tray_manage"], s[u"tray_manage_desc"], c.minimizeToTrayOnConnect(),
            [&c](bool v) { c.setMinimizeToTrayOnConnect(v); }, desktop);
  column->addStretch();
  return scroll;
}
