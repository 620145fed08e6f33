/*
 * Builds the settings tab as a column of cards and, from its last entry, the About sheet. build()
 * first collects the entries as plain data with a tap callback each, then one loop turns them into
 * tiles, so the order of the list is the order on screen. A change of controller or locale
 * schedules a new body, so nothing worth keeping may live in the widgets. The sheet takes its
 * texts from the service's info where present, else from the built-in ones, and its button closes
 * the sheet before it pushes the in-app browser.
 */
#include "app/features/settings/settings_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/config/build_config.h"
#include "app/core/i18n/locale_controller.h"
#include "app/core/state/app_controller.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/bottom_sheet.h"
#include "app/core/views/buttons.h"
#include "app/core/views/count_pill.h"
#include "app/core/views/icons.h"
#include "app/core/views/icp_footer.h"
#include "app/core/views/list_tile.h"
#include "app/core/views/navigator.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/theme.h"
#include "app/features/browser/internal_browser_page.h"
#include "app/features/settings/general_settings_page.h"
#include "app/features/settings/log_management_page.h"
#include "app/features/settings/official_notices_page.h"
#include "app/features/settings/service_management_page.h"
#include "app/features/split_routing/split_routing_page.h"


namespace {

// Handed to the pill beside the full count, which is not clamped here: 120 unread arrives as count
// 120 with cap 99.
constexpr int kBadgeCap = 99;

struct SettingsEntry {
  Icon symbol;
  QString title;
  std::function<void()> onTap;
  // Zero means no badge, since build() adds a pill only for a count above zero.
  int count = 0;
  // Becomes the tile's object name, so it is an identifier and stays the same in every language.
  QString name;
};

// The suffix is a literal apart from kAppVersion: with "1.2.0" configured the line reads
// "v1.2.0+80".
QString versionLine() { return QStringLiteral("v") + build_config::kAppVersion + "+80"; }

}  // namespace

// The members must be set before rebuildNow(), because build() reads them at once. The virtual
// call works here since this class's own build() is meant; an override in a further subclass would
// not be in force yet.
SettingsPage::SettingsPage(AppController& controller, LocaleController& locale,
                           toolkit::WebViewFactory* webViews, toolkit::UrlLauncher* launcher,
                           QWidget* parent)
    : SettingsPageBase(false, parent),
      _controller(controller),
      _locale(locale),
      _webViews(webViews),
      _launcher(launcher) {
  setObjectName("settingsPage");
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  connect(&locale, &LocaleController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

// Each text falls back on its own, so a service may replace the team and leave the e-mail built
// in. A value that is present but empty is kept as it is; only the web site is also tested for
// being blank.
SettingsPage::AboutTexts SettingsPage::_aboutTexts(const std::optional<ZuInfo>& info,
                                                   const AppStrings& s) {
  AboutTexts t;
  t.description = info && info->aboutDescription ? *info->aboutDescription : s[u"about_zelmo_desc"];
  t.team = info && info->aboutTeam ? *info->aboutTeam : s[u"about_zelmo_team"];
  t.email = info && info->aboutEmail ? *info->aboutEmail : s[u"about_zelmo_email"];
  const QString fallback = QString::fromUtf8(build_config::kAboutWebsite);
  QString site = info && info->aboutWebsite ? *info->aboutWebsite : fallback;
  const QString domain = QString::fromUtf8(build_config::kProductDomain);
  // A blank site, or one that mentions the product domain, gives way to the built-in one. The
  // domain is tested for emptiness first because every string contains the empty string, which
  // would replace every site.
  if ((!domain.isEmpty() && site.contains(domain)) || site.trimmed().isEmpty()) site = fallback;
  if (!site.startsWith("http://") && !site.startsWith("https://")) site = "https://" + site;
  t.website = site;
  return t;
}

QWidget* SettingsPage::build() {
  const AppStrings& s = AppStrings::forLocale(_locale.appLocale());
  appBar()->setTitle(s[u"settings_title"]);

  QList<SettingsEntry> entries;
  // Wraps a page factory so that the page is created at the tap, not with the body. The navigator
  // is looked up at the tap as well, since the first build runs inside the constructor; without
  // one, make() is not called and no page is left unowned.
  auto push = [this](auto make) {
    return [this, make] {
      if (Navigator* nav = Navigator::of(this)) nav->push(make());
    };
  };
  // The callbacks run long after this function returns. Capturing these references by reference
  // binds to the controllers themselves, not to locals, so the controllers must outlive the page.
  AppController& c = _controller;
  LocaleController& l = _locale;
  entries.push_back({Icon::kRoute, s[u"local_split_routing"],
                     push([&c] { return new SplitRoutingPage(c); }), 0, "settingsSplit"});
  entries.push_back({Icon::kServer, s[u"service_management"],
                     push([&c] { return new ServiceManagementPage(c); }), 0, "settingsServices"});
  entries.push_back({Icon::kSliders, s[u"general_settings"],
                     push([&c, &l] { return new GeneralSettingsPage(c, l); }), 0, "settingsGeneral"});
  entries.push_back({Icon::kDocument, s[u"log_management"],
                     push([&c] { return new LogManagementPage(c); }), 0, "settingsLogs"});
  // Asked at each build, so the entry comes and goes with the API object, and its unread count is
  // as fresh as the last rebuild.
  if (c.officialApi()) {
    // The screen keeps the texts of the language in use when it opens.
    const AppStrings* texts = &s;
    toolkit::UrlLauncher* launcher = _launcher;
    auto notices = [&c, texts, launcher] { return new OfficialNoticesPage(c, *texts, launcher); };
    entries.push_back({Icon::kBell, s[u"notices_title"], push(notices),
                       c.officialNoticesUnreadCount(), "settingsNotices"});
  }
  // Opens a sheet over this page, so it does without the push() wrapper.
  entries.push_back({Icon::kFlag, s[u"about_zelmo"], [this] { _showAboutZelmo(); }, 0,
                     "settingsAbout"});

  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  QVBoxLayout* column = scroll->column();
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(8);
  for (const SettingsEntry& e : entries) {
    auto* tile = new ListTile;
    tile->setObjectName(e.name);
    tile->setIcon(e.symbol, QColor::fromRgba(theme::kPrimary));
    tile->setTitle(e.title);
    if (e.count > 0) {
      auto* pill = new CountPill;
      pill->setObjectName("settingsBadge");
      pill->setCap(kBadgeCap);
      pill->setCount(e.count);
      tile->addTrailing(pill);
    }
    tile->setChevron(true);
    connect(tile, &ListTile::clicked, this, e.onTap);
    auto* card = new QFrame;
    card->setProperty("kind", "card");
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->addWidget(tile);
    column->addWidget(card);
  }
  column->addStretch();
  // Returned without a parent; the base puts it in its layout, which makes the page its owner.
  return scroll;
}

// The texts are copied into labels once: a change of language or service while the sheet is open
// rebuilds the page below but leaves the sheet as it was.
BottomSheet* SettingsPage::_showAboutZelmo() {
  const AppStrings& s = AppStrings::forLocale(_locale.appLocale());
  const AboutTexts t = _aboutTexts(_controller.zuInfo(), s);

  auto* sheet = new BottomSheet;
  sheet->setObjectName("aboutSheet");
  sheet->setHeightRange(0.48, 0.82);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);

  auto* head = new QHBoxLayout;
  head->addWidget(new IconView(Icon::kLock, QColor::fromRgba(theme::kPrimary), 28));
  auto* title = new QLabel(s[u"about_zelmo"]);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName("aboutTitle");
  title->setFont(theme::font(theme::kLargeTitleSize, QFont::Bold));
  head->addWidget(title, 1);
  column->addLayout(head);

  auto* description = new QLabel(t.description);
  // The text may come from the service. A label left to itself guesses the format and would render
  // anything that looks like markup.
  description->setTextFormat(Qt::PlainText);
  description->setObjectName("aboutDescription");
  description->setWordWrap(true);
  column->addWidget(description);

  auto* team = new QLabel(t.team);
  team->setTextFormat(Qt::PlainText);
  team->setObjectName("aboutTeam");
  QFont italic = theme::font();
  italic.setItalic(true);
  team->setFont(italic);
  team->setProperty("kind", "muted");
  column->addWidget(team);

  auto* contact = new QHBoxLayout;
  contact->addWidget(new IconView(Icon::kMail, QColor::fromRgba(theme::kPrimary), 20));
  auto* contactLabel = new QLabel(s[u"about_zelmo_contact"]);
  contactLabel->setTextFormat(Qt::PlainText);
  contactLabel->setFont(theme::font(theme::kBodySize, QFont::DemiBold));
  contact->addWidget(contactLabel, 1);
  column->addLayout(contact);
  auto* email = new QLabel(t.email);
  email->setTextFormat(Qt::PlainText);
  email->setObjectName("aboutEmail");
  email->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(email);

  QPushButton* visit = makeButton(s[u"visit_zelmo_website"], ButtonKind::kOutlined, Icon::kGlobe);
  visit->setObjectName("aboutVisit");
  visit->setProperty("address", t.website);
  column->addWidget(visit);

  auto* version = new QLabel(versionLine());
  version->setTextFormat(Qt::PlainText);
  version->setObjectName("aboutVersion");
  version->setAlignment(Qt::AlignCenter);
  version->setFont(theme::font(theme::kCaptionSize));
  version->setProperty("kind", "muted");
  column->addWidget(version);
  column->addWidget(new IcpFooter(QMargins(0, 12, 0, 4)));

  sheet->setBody(content);
  // The click is tied to the sheet, not to the page, so the page may be gone by then. The guarded
  // pointer tells, and the address is captured as a copy.
  QPointer<SettingsPage> self(this);
  const QString website = t.website;
  connect(visit, &QPushButton::clicked, sheet, [self, sheet, website] {
    // The sheet is closed first so that the browser page does not open beneath it; the page is
    // checked only after that, just before it is used.
    sheet->done();
    if (!self) return;
    if (Navigator* nav = Navigator::of(self)) {
      nav->push(new InternalBrowserPage(website, std::nullopt, std::nullopt, self->_webViews));
    }
  });
  sheet->open(this);
  return sheet;
}
