/*
 * Lists the saved services as cards, from which the user can switch to, edit, delete or add one.
 * Three facts about an entry decide its card: whether it is active, whether it may only be
 * deleted, and whether the tunnel is connected through it. They settle the look, whether a tap
 * switches to it and which buttons it gets. The controller holds the services and carries out the
 * switch and the removal, while adding and editing happen on pages pushed onto the navigator. A
 * change signalled by the controller asks for a rebuild of the whole page.
 */
#include "app/features/settings/service_management_page.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/views/about_box.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/navigator.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/tag_label.h"
#include "app/core/views/theme.h"
#include "app/features/connect/add_service_page.h"
#include "app/features/settings/edit_service_page.h"

namespace {

// A card whose surface runs its tap action, when it has one.
class ServiceCard : public QFrame {
 public:
  // An empty action makes a card that ignores taps and keeps the normal cursor.
  explicit ServiceCard(std::function<void()> onTap) : _onTap(std::move(onTap)) {
    setProperty("kind", "card");
    if (_onTap) setCursor(Qt::PointingHandCursor);
  }
  bool tappable() const { return bool(_onTap); }

 protected:
  // The release must fall inside the card, so pressing and then dragging away does not switch the
  // service.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (_onTap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// Addresses and names without blanks may break after their separators instead of widening the
// card past the window.
QString breakable(const QString& text) {
  // Puts a zero-width space after each separator, so "a.b/c" grows from 5 to 7 characters and
  // looks the same. The result is for display only, as it no longer equals the real address or
  // name. The 8 extra places are just a starting size; the string grows if there are more
  // separators.
  QString out;
  out.reserve(text.size() + 8);
  for (QChar ch : text) {
    out += ch;
    if (ch == '/' || ch == '.' || ch == '-' || ch == '@' || ch == '?' || ch == '_') out += QChar(0x200B);
  }
  return out;
}

// With mayBreak false the text is left as given. The expiry line uses this so that its date does
// not get break points after the hyphens.
QLabel* smallMuted(const QString& text, const QString& name, bool mayBreak = true) {
  auto* label = new QLabel(mayBreak ? breakable(text) : text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(name);
  label->setFont(theme::font(theme::kSmallSize));
  label->setProperty("kind", "muted");
  label->setStyleSheet("border: none; background: transparent;");
  return label;
}

}  // namespace

ServiceManagementPage::ServiceManagementPage(AppController& controller, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller) {
  setObjectName("serviceManagementPage");
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

// Month and day are padded to two digits, so 3 February 2026 gives "2026-02-03". No time zone
// conversion is made here.
QString ServiceManagementPage::_fmtExpiry(const Timestamp& expiry) {
  const QDate d = expiry.dateTime().date();
  return QString("%1-%2-%3")
      .arg(d.year())
      .arg(d.month(), 2, 10, QChar('0'))
      .arg(d.day(), 2, 10, QChar('0'));
}

// Being active is not enough: the address and user name must also match the controller's current
// ones, and the status must be connected. build() uses the answer to withhold the delete button.
bool ServiceManagementPage::_isConnected(const ServiceEntry& e) const {
  return e.isActive && e.zuUrl == _controller.portalUrl() && e.username == _controller.username() &&
         _controller.status() == VpnStatus::connected;
}

QWidget* ServiceManagementPage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"service_management"]);
  // The bar is kept between builds, so without this another add button would appear with each
  // rebuild.
  appBar()->clearActions();
  QToolButton* plus =
      makeIconButton(Icon::kAdd, s[u"add_new_service"], QColor::fromRgba(theme::kOnSurface));
  plus->setObjectName("serviceAdd");
  connect(plus, &QToolButton::clicked, this, [this] { _openAddService(); });
  appBar()->addAction(plus);

  // With no services the page is just a hint and an add button, and none of the code for the cards
  // runs.
  if (_controller.services().isEmpty()) {
    auto* empty = new QWidget;
    empty->setObjectName("servicesEmpty");
    auto* column = new QVBoxLayout(empty);
    column->addStretch();
    auto* cloud = new IconView(Icon::kCloudOff, QColor::fromRgba(theme::kOutline), 56);
    column->addWidget(cloud, 0, Qt::AlignHCenter);
    auto* text = new QLabel(s[u"no_services"]);
    text->setTextFormat(Qt::PlainText);
    text->setProperty("kind", "muted");
    column->addWidget(text, 0, Qt::AlignHCenter);
    QPushButton* add = makeButton(s[u"add_service_entry"], ButtonKind::kFilled, Icon::kAdd);
    add->setObjectName("serviceAddEmpty");
    connect(add, &QPushButton::clicked, this, [this] { _openAddService(); });
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch();
    return empty;
  }

  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  QVBoxLayout* column = scroll->column();
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(10);

  auto* about = new AboutBox;
  about->setObjectName("servicesAbout");
  about->setTexts(s[u"about_default_service"], s[u"about_default_service_desc"],
                  s[u"about_expand"], s[u"about_collapse"]);
  about->setBodySizeOffset(1);
  // The box is made anew here, so whether it was open is restored from the page's field.
  about->setExpanded(_aboutOpen);
  connect(about, &AboutBox::toggled, this, [this](bool open) { _aboutOpen = open; });
  column->addWidget(about);

  const QColor primary = QColor::fromRgba(theme::kPrimary);
  const QColor outline = QColor::fromRgba(theme::kOutline);
  const QColor error = QColor::fromRgba(theme::kError);
  for (const ServiceEntry& e : _controller.services()) {
    const bool active = e.isActive;
    const bool deleteOnly = _controller.isDeleteOnlyService(e);
    const bool connected = _isConnected(e);
    std::function<void()> onTap;
    // The active service has nothing to switch to and a delete-only one must not be switched to,
    // so both keep an empty action.
    if (!active && !deleteOnly) {
      AppController* c = &_controller;
      // The action runs long after the loop, so it takes a copy of the id and a pointer to the
      // controller, and nothing that refers to the loop's entry.
      const QString id = e.id;
      onTap = [c, id] { c->switchService(id); };
    }
    auto* card = new ServiceCard(onTap);
    // Must be set before the style sheets below are made, as they read this name back for their
    // selectors.
    card->setObjectName("service_" + e.id);
    card->setProperty("active", active);
    card->setProperty("deleteOnly", deleteOnly);
    card->setProperty("connected", connected);
    if (active && !deleteOnly) {
      // The selector names this one card because the labels inside are QFrames too and would
      // otherwise match. The three values are filled in together, so a percent sign in the name is
      // not taken for a later placeholder.
      card->setStyleSheet(QString("QFrame#%1 { background: %2; border: 1.5px solid %3; }")
                              .arg(card->objectName(),
                                   theme::cssColor(theme::blend(QColor::fromRgba(theme::kSurface),
                                                                primary, 0.12)),
                                   theme::cssColor(primary)));
    } else if (deleteOnly) {
      card->setStyleSheet(QString("QFrame#%1 { background: %2; border: 1px solid %3; }")
                              .arg(card->objectName(),
                                   theme::cssColor(QColor::fromRgba(theme::kSurfaceHigh)),
                                   theme::cssColor(QColor::fromRgba(theme::kOutlineVariant))));
      // The effect fades the card with all its children but does not disable them, so the delete
      // button still works. The card takes ownership of it.
      auto* fade = new QGraphicsOpacityEffect(card);
      fade->setOpacity(0.72);
      card->setGraphicsEffect(fade);
    }

    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 8, 12);
    row->setSpacing(12);
    // Delete-only is tested first, so an entry that is also active still gets the block icon and
    // not the check mark.
    IconView* lead = deleteOnly ? new IconView(Icon::kBlock, outline, 24)
                     : active   ? new IconView(Icon::kCheckCircle, primary, 28)
                                : new IconView(Icon::kRadioOff, outline, 24);
    row->addWidget(lead, 0, Qt::AlignTop);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    auto* name = new QLabel(breakable(e.displayName()));
    name->setTextFormat(Qt::PlainText);
    name->setObjectName("serviceName");
    name->setWordWrap(true);
    name->setStyleSheet("border: none; background: transparent;");
    name->setFont(theme::font(theme::kBodySize,
                              active && !deleteOnly ? QFont::Bold : QFont::Normal));
    if (deleteOnly) name->setProperty("kind", "muted");
    // The delete-only pill sits right after the name.
    first->addWidget(name, deleteOnly ? 0 : 1);
    // The name has no stretch in this case, so the stretch added after the pill takes up the spare
    // width and keeps the two together. Otherwise the name itself fills the row.
    if (deleteOnly) {
      auto* pill = new TagLabel(s[u"service_delete_only_badge"],
                                theme::withOpacity(theme::kError, 0.18), error);
      pill->setObjectName("serviceDeleteOnlyPill");
      first->addWidget(pill);
      first->addStretch(1);
    }
    text->addLayout(first);
    if (deleteOnly) {
      auto* status = new QLabel(s[u"service_delete_only_status"]);
      status->setTextFormat(Qt::PlainText);
      status->setObjectName("serviceDeleteOnlyStatus");
      status->setFont(theme::font(theme::kSmallSize));
      status->setStyleSheet("border: none; background: transparent; color: " + theme::cssColor(error) + ";");
      text->addWidget(status);
    }
    text->addWidget(smallMuted(e.username, "serviceUser"));
    // An entry without an expiry time shows a dash, so the cards keep the same lines.
    text->addWidget(smallMuted(e.expiryTime ? s[u"connect_expiry"] + " " + _fmtExpiry(*e.expiryTime)
                                            : QStringLiteral("—"),
                               "serviceExpiry", false));
    text->addWidget(smallMuted(e.zuUrl, "serviceAddress"));
    row->addLayout(text, 1);

    // A delete-only entry cannot be edited. The others pass the edit page a copy, because the
    // entry in the list may be gone by the time of the click.
    if (!deleteOnly) {
      QToolButton* edit = makeIconButton(Icon::kEdit, s[u"edit_service_info"],
                                         QColor::fromRgba(theme::kOnSurface), nullptr, 20);
      edit->setObjectName("serviceEdit");
      const ServiceEntry copy = e;
      connect(edit, &QToolButton::clicked, this, [this, copy] { _openEditService(copy); });
      row->addWidget(edit, 0, Qt::AlignVCenter);
    }
    // The service in use cannot be deleted from here until it is disconnected. An active entry
    // that is not connected does get the button.
    if (!connected) {
      QToolButton* del = makeIconButton(Icon::kDelete, s[u"delete_service"], error, nullptr, 20);
      del->setObjectName("serviceDelete");
      const ServiceEntry copy = e;
      connect(del, &QToolButton::clicked, this, [this, copy] { _onDeleteService(copy); });
      row->addWidget(del, 0, Qt::AlignVCenter);
    }
    column->addWidget(card);
  }
  column->addStretch();
  return scroll;
}

void ServiceManagementPage::_onDeleteService(const ServiceEntry& service) {
  const AppStrings& s = _controller._s();
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("serviceDeleteDialog");
  dialog->setTitle(s[u"delete_service"]);
  dialog->setMessage(s[u"delete_service_confirm"]);
  dialog->addAction(s[u"cancel"], ButtonKind::kText, QVariant(false));
  dialog->addAction(s[u"confirm"], ButtonKind::kDanger, QVariant(true));
  QPointer<ServiceManagementPage> self(this);
  // Only the id is kept while the dialog is open, so the answer does not depend on the entry
  // passed in.
  const QString id = service.id;
  connect(dialog, &Popup::closed, this, [self, id](const QVariant& result) {
    // Cancel gives false, as does a result without a value, so nothing is removed unless the user
    // confirms. The page is checked first because its controller reference is reached through it.
    if (self && result.toBool()) self->_controller.removeService(id);
  });
  dialog->open(this);
}

void ServiceManagementPage::_openEditService(const ServiceEntry& service) {
  // The edit page is created only once a navigator is found, so none is left without an owner when
  // there is no navigator.
  if (Navigator* nav = Navigator::of(this)) nav->push(new EditServicePage(_controller, service));
}

void ServiceManagementPage::_openAddService() {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // The add page calls back later, when the navigator may already have been destroyed, so it is
  // held through a guarded pointer.
  QPointer<Navigator> guard(nav);
  auto* page = new AddServicePage(_controller, [guard] {
    // Asking canPop() first avoids popping when there is no page to go back from.
    if (guard && guard->canPop()) guard->pop();
  });
  page->setObjectName("add_service_page_pushed");
  nav->push(page);
}
