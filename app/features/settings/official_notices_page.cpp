/*
 * Shows the official notices as cards and lets the user read, open, mark and delete them. The
 * controller owns the notices and their read state, while the page keeps the loading flag, the
 * manage mode and the set of ticked ids, and build() draws from all of these. Opening the page
 * starts a reload at once, during which a progress ring takes the place of the list. The
 * coroutines hold a QPointer to the page and check it after each wait, because the page may be
 * closed before the controller finishes.
 */
#include "app/features/settings/official_notices_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/utils/system_browser.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/tag_label.h"
#include "app/core/views/theme.h"

namespace {

// A card that reports a press on itself (not on its buttons).
class TapCard : public QWidget {
 public:
  // May be left empty, in which case a press does nothing.
  std::function<void()> onTap;
 protected:
  // Acts on release, and only inside the card, so dragging away cancels the tap. A click on a
  // child button is accepted by that button and does not arrive here.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap) onTap();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(theme::kSurfaceHigh));
    p.drawRoundedRect(rect(), theme::kCardRadius, theme::kCardRadius);
  }
};

// A notice with forcePopup set gets the urgent look even when its kind says something else.
bool LooksUrgent(const OfficialNotice& n) { return n.kind == u"urgent" || n.forcePopup; }

}  // namespace

// The text table is kept by reference, so it must outlive the page.
OfficialNoticesPage::OfficialNoticesPage(AppController& controller, const AppStrings& strings,
                                         toolkit::UrlLauncher* launcher, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller), _s(strings), _launcher(launcher) {
  setObjectName("officialNoticesPage");
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
  // A QCoro task starts running when it is called, so the loading state is already set and drawn
  // before the constructor returns; the rest follows once the controller answers.
  _reload();
}

OfficialNoticesPage::~OfficialNoticesPage() = default;

// A notice published at 03:05 UTC on 3 February 2026 reads "2026-02-03 04:05" on a device one hour
// ahead of UTC.
QString OfficialNoticesPage::formatPublished(const QDateTime& at) {
  return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QCoro::Task<void> OfficialNoticesPage::_reload() {
  // Lives in the coroutine's own frame, so it can still be tested after the page has been
  // destroyed.
  QPointer<OfficialNoticesPage> self(this);
  _loading = true;
  rebuildNow();
  bool failed = false;
  try {
    co_await _controller.refreshOfficialNotices();
  } catch (const std::exception&) {
    // Only noted here: the message needs the page, and whether that still exists is checked below.
    failed = true;
  }
  if (!self) co_return;
  if (failed) SnackBar::show(this, _s[u"notices_refresh_failed"]);
  // Cleared after a failure too, so the ring goes away and the notices the controller holds are
  // shown again.
  _loading = false;
  rebuildNow();
}

QWidget* OfficialNoticesPage::build() {
  appBar()->setTitle(_s[u"notices_title"]);
  // The app bar outlives a single build, so the buttons from the previous one must go before new
  // ones are added.
  appBar()->clearActions();
  if (!_loading) {
    QPushButton* manage =
        makeButton(_manage ? _s[u"notices_done"] : _s[u"notices_manage"], ButtonKind::kText);
    manage->setObjectName("noticesManage");
    connect(manage, &QPushButton::clicked, this, [this] {
      _manage = !_manage;
      // Leaving manage mode drops the ticks, so the next visit to it starts with nothing selected.
      if (!_manage) _selected.clear();
      scheduleRebuild();
    });
    appBar()->addAction(manage);
  }
  QToolButton* refresh = makeIconButton(Icon::kRefresh, QString(), QColor(theme::kOnSurface));
  refresh->setObjectName("noticesRefresh");
  // Keeps a second reload from being started with this button while one is running.
  refresh->setEnabled(!_loading);
  connect(refresh, &QToolButton::clicked, this, [this] { _reload(); });
  appBar()->addAction(refresh);

  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  const QList<OfficialNotice> visible = _controller.visibleOfficialNotices();
  if (_loading) {
    auto* ring = new ProgressRing;
    ring->setObjectName("noticesLoading");
    column->addStretch(1);
    column->addWidget(ring, 0, Qt::AlignCenter);
    column->addStretch(1);
  } else if (visible.isEmpty()) {
    auto* empty = new QLabel(_s[u"notices_empty"]);
    empty->setTextFormat(Qt::PlainText);
    empty->setObjectName("noticesEmpty");
    empty->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kMuted))));
    column->addWidget(empty, 1, Qt::AlignCenter);
  } else {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    auto* cards = new QVBoxLayout(list);
    cards->setContentsMargins(16, 8, 16, 16);
    cards->setSpacing(10);
    for (const OfficialNotice& n : visible) cards->addWidget(_card(n));
    cards->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
  }

  // The bar sits below the scroll area and not inside it, so it stays in place while the cards
  // scroll.
  if (_manage) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 8, 16, 16);
    bar->setSpacing(8);
    QPushButton* read = makeButton(_s[u"notices_mark_read"], ButtonKind::kOutlined);
    read->setObjectName("noticesMarkRead");
    read->setEnabled(!_selected.isEmpty());
    QPushButton* del = makeButton(_s[u"notices_delete_selected"], ButtonKind::kOutlined);
    del->setObjectName("noticesDeleteSelected");
    del->setEnabled(!_selected.isEmpty());
    QPushButton* all = makeButton(_s[u"notices_delete_all"], ButtonKind::kDanger);
    all->setObjectName("noticesDeleteAll");
    // Depends on the visible notices and not on the ticks, unlike the two buttons before it.
    all->setEnabled(!visible.isEmpty());
    connect(read, &QPushButton::clicked, this, [this] { _markSelectedRead(); });
    connect(del, &QPushButton::clicked, this, [this] { _deleteSelected(); });
    connect(all, &QPushButton::clicked, this, [this] { _deleteAll(); });
    for (QPushButton* b : {read, del, all}) bar->addWidget(b, 1);
    column->addLayout(bar);
  }
  return body;
}

QWidget* OfficialNoticesPage::_card(const OfficialNotice& n) {
  const bool unread = !_controller.isOfficialNoticeRead(n.id);
  const bool selected = _selected.contains(n.id);
  auto* card = new TapCard;
  card->setObjectName(QStringLiteral("notice_") + n.id);
  card->setProperty("unread", unread);
  card->setProperty("selected", selected);
  // The tap action outlives the reference passed in, so it keeps its own copy of the notice.
  const OfficialNotice notice = n;
  card->onTap = [this, notice] { _onOpenItem(notice); };
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  const QColor primary(theme::kPrimary), error(theme::kError);
  // In manage mode the tick mark takes the place of the unread dot; the bold title still tells
  // unread notices apart.
  if (_manage) {
    header->addWidget(new IconView(selected ? Icon::kCheckCircle : Icon::kRadioOff,
                                   selected ? primary : QColor::fromRgba(theme::kMuted), 20));
  } else if (unread) {
    auto* dot = new QLabel;
    dot->setTextFormat(Qt::PlainText);
    dot->setObjectName("noticeUnreadDot");
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(theme::cssColor(primary)));
    header->addWidget(dot);
  }
  if (LooksUrgent(n)) {
    header->addWidget(new IconView(Icon::kWarning, error, 18));
    header->addWidget(new TagLabel(_s[u"notices_kind_urgent"], theme::withOpacity(theme::kError, 0.15), error));
  } else {
    header->addWidget(new TagLabel(_s[u"notices_kind_info"], QColor(theme::kSurfaceHighest),
                                   QColor::fromRgba(theme::kMuted)));
  }
  auto* title = new QLabel(n.title);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName("noticeTitle");
  title->setWordWrap(true);
  title->setFont(theme::font(theme::kTitleSize, unread ? QFont::Bold : QFont::Medium));
  if (!unread) title->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(theme::withOpacity(theme::kOnSurface, 0.8))));
  header->addWidget(title, 1);
  column->addLayout(header);

  if (n.publishedAt) {
    auto* when = new QLabel(formatPublished(*n.publishedAt));
    when->setTextFormat(Qt::PlainText);
    when->setObjectName("noticePublished");
    when->setFont(theme::font(theme::kSmallSize));
    when->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kMuted))));
    column->addWidget(when);
  }
  auto* text = new QLabel(n.body);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  if (!unread) text->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(theme::withOpacity(theme::kOnSurface, 0.7))));
  column->addWidget(text);

  const QString url = n.url.value_or(QString()).trimmed();
  if (!_manage && url.startsWith(QLatin1String("https://"))) {
    QPushButton* view = makeButton(_s[u"notices_view"], ButtonKind::kText, Icon::kOpenInBrowser);
    view->setObjectName("noticeView");
    connect(view, &QPushButton::clicked, this, [this, url] { _openUrl(url); });
    column->addWidget(view, 0, Qt::AlignRight);
  }
  return card;
}

void OfficialNoticesPage::_onOpenItem(const OfficialNotice& notice) {
  if (_manage) {
    // remove() tells whether the id was there, so this one line toggles it: a ticked id is taken
    // out, an unticked one is put in.
    if (!_selected.remove(notice.id)) _selected.insert(notice.id);
    scheduleRebuild();
    return;
  }
  _controller.markOfficialNoticesRead({notice.id});
}

void OfficialNoticesPage::_openUrl(const QString& url) {
  // Only https links, as the notices promise.
  const QString address = url.trimmed();
  // The prefix is tested first, so an address that is not https is not handed to the browser. The
  // same message appears when the browser could not be opened.
  if (!address.startsWith(QLatin1String("https://")) || !openInSystemBrowser(_launcher, address))
    SnackBar::show(this, _s[u"notices_https_only"]);
}

QCoro::Task<void> OfficialNoticesPage::_markSelectedRead() {
  QPointer<OfficialNoticesPage> self(this);
  // The ids are copied out first because taps can change the set while the controller is working.
  const QStringList ids(_selected.begin(), _selected.end());
  co_await _controller.markOfficialNoticesRead(ids);
  if (!self) co_return;
  _selected.clear();
  scheduleRebuild();
}

// Works like _markSelectedRead: copy the ids, wait for the controller, check that the page still
// exists, then clear the ticks and rebuild.
QCoro::Task<void> OfficialNoticesPage::_deleteSelected() {
  QPointer<OfficialNoticesPage> self(this);
  const QStringList ids(_selected.begin(), _selected.end());
  co_await _controller.dismissOfficialNotices(ids);
  if (!self) co_return;
  _selected.clear();
  scheduleRebuild();
}

void OfficialNoticesPage::_deleteAll() {
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("noticesDeleteAllDialog");
  dialog->setTitle(_s[u"notices_delete_all"]);
  dialog->setMessage(_s[u"notices_delete_all_confirm"]);
  dialog->addAction(_s[u"notices_cancel"], ButtonKind::kText, QVariant(false));
  dialog->addAction(_s[u"notices_delete"], ButtonKind::kDanger, QVariant(true));
  QPointer<OfficialNoticesPage> self(this);
  connect(dialog, &Popup::closed, this, [self](const QVariant& result) {
    // Cancel passes false, and a result that carries no value also converts to false, so only the
    // delete button gets past this line.
    if (!self || !result.toBool()) return;
    // The page is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, which is gone once this
    // statement ends and the coroutine is still waiting.
    [](QPointer<OfficialNoticesPage> page) -> QCoro::Task<void> {
      co_await page->_controller.dismissAllVisibleOfficialNotices();
      if (!page) co_return;
      page->_selected.clear();
      // Once all notices are deleted there is nothing left to manage, so the page also returns to
      // its normal mode.
      page->_manage = false;
      page->scheduleRebuild();
    }(self);
  });
  dialog->open(this);
}
