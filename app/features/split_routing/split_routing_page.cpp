/*
 * Three pages that lead from one to the next: the switch, the list of routes and the form for a
 * new one. Each builds its whole body from the controller and does so again on every change it
 * announces, so no page holds a copy of the routes. What must outlast a rebuild lives in the page
 * object: whether the explanation box is open and, in the form, the two input fields. Edits go
 * straight to the controller.
 */
#include "app/features/split_routing/split_routing_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/views/about_box.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/list_tile.h"
#include "app/core/views/navigator.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/theme.h"
#include "app/core/views/toggle_switch.h"

namespace {

// The three pages share these margins and differ only in spacing. The result has no parent until
// the base takes it from build().
ScrollColumn* pageColumn(int spacing) {
  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  scroll->column()->setContentsMargins(16, 8, 16, 16);
  scroll->column()->setSpacing(spacing);
  return scroll;
}

// The box is new at each build, so its open state is read from the page's flag and written back on
// every toggle. The pointer must therefore stay valid as long as the box, which is why callers
// pass a member and not a local.
AboutBox* aboutBox(const AppStrings& s, QStringView title, QStringView body, bool larger,
                   bool* expanded) {
  auto* about = new AboutBox;
  about->setObjectName("splitAbout");
  about->setTexts(s[title], s[body], s[u"about_expand"], s[u"about_collapse"]);
  about->setBodySizeOffset(larger ? 1 : 0);
  about->setExpanded(*expanded);
  QObject::connect(about, &AboutBox::toggled, about, [expanded](bool open) { *expanded = open; });
  return about;
}

}  // namespace

SplitRoutingPage::SplitRoutingPage(AppController& controller, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller) {
  setObjectName("splitRoutingPage");
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

QWidget* SplitRoutingPage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"local_split_routing"]);
  ScrollColumn* scroll = pageColumn(8);
  QVBoxLayout* column = scroll->column();
  column->addWidget(aboutBox(s, u"about_local_split", u"about_local_split_desc", true, &_expanded));

  auto* toggleRow = new ListTile;
  toggleRow->setObjectName("splitToggle");
  toggleRow->setTitle(s[u"split_toggle"]);
  toggleRow->setSubtitle(s[u"split_toggle_desc"]);
  // The row does not react to clicks; only the switch in it does.
  toggleRow->setClickable(false);
  auto* toggle = new ToggleSwitch;
  toggle->setObjectName("splitToggleSwitch");
  toggle->setChecked(_controller.splitRoutingEnabled());
  // The position is set along with the checked state, 1 for on and 0 for off, so that a switch
  // made by a rebuild has its knob placed to match.
  toggle->setPosition(_controller.splitRoutingEnabled() ? 1 : 0);
  AppController& c = _controller;
  connect(toggle, &ToggleSwitch::clicked, this, [&c](bool on) { c.setSplitRoutingEnabled(on); });
  toggleRow->addTrailing(toggle);
  column->addWidget(toggleRow);

  auto* list = new ListTile;
  list->setObjectName("splitListEntry");
  list->setTitle(s[u"custom_route_list"]);
  list->setChevron(true);
  connect(list, &ListTile::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->push(new CustomRouteListPage(_controller));
  });
  column->addWidget(list);
  column->addStretch();
  return scroll;
}

CustomRouteListPage::CustomRouteListPage(AppController& controller, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller) {
  setObjectName("customRouteListPage");
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

QWidget* CustomRouteListPage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"custom_route_list"]);
  ScrollColumn* scroll = pageColumn(4);
  QVBoxLayout* column = scroll->column();
  column->addWidget(aboutBox(s, u"about_custom_split", u"about_custom_split_desc", true, &_expanded));
  column->addSpacing(4);

  // With no routes this label stands in for the rows, the loop below makes no turn, and the add
  // entry still follows.
  if (_controller.splitRoutes().isEmpty()) {
    auto* empty = new QLabel(s[u"split_empty"]);
    empty->setTextFormat(Qt::PlainText);
    empty->setObjectName("splitEmpty");
    empty->setAlignment(Qt::AlignCenter);
    empty->setProperty("kind", "muted");
    empty->setContentsMargins(0, 24, 0, 24);
    column->addWidget(empty);
  }
  for (const SplitRoute& r : _controller.splitRoutes()) {
    auto* card = new ListTile;
    card->setObjectName("splitRoute");
    card->setClickable(false);
    // A route named "Office" shows the name, two spaces and the target; one without a name shows
    // the target alone, with no leading gap.
    card->setTitle(r.name.isEmpty() ? r.target : r.name + "  " + r.target);
    QPushButton* del = makeButton(s[u"split_delete"], ButtonKind::kText);
    del->setObjectName("splitDelete");
    del->setStyleSheet("color: " + theme::cssColor(QColor::fromRgba(theme::kError)) + ";");
    AppController* c = &_controller;
    // Copied, because the list element that r refers to may be gone by the time of the click.
    // Deleting by target and not by position also keeps the button on its own route if the list
    // has changed meanwhile.
    const QString target = r.target;
    connect(del, &QPushButton::clicked, this, [c, target] { c->removeSplitRoute(target); });
    card->addTrailing(del);
    column->addWidget(card);
  }

  column->addSpacing(8);
  auto* add = new ListTile;
  add->setObjectName("splitAddEntry");
  add->setTitle(s[u"add_custom_route"]);
  add->addTrailing(new IconView(Icon::kAdd, QColor::fromRgba(theme::kPrimary), 22));
  connect(add, &ListTile::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->push(new AddCustomRoutePage(_controller));
  });
  column->addWidget(add);
  column->addStretch();
  return scroll;
}

// The fields are made once here, before rebuildNow(), because build() only places them. That way
// typed text survives a controller change in the middle of an entry.
AddCustomRoutePage::AddCustomRoutePage(AppController& controller, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller) {
  setObjectName("addCustomRoutePage");
  _name = new QLineEdit(this);
  _name->setObjectName("splitName");
  _target = new QLineEdit(this);
  _target->setObjectName("splitTarget");
  _target->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  // Enter in the target field submits just as the button does; the name field has no such
  // shortcut.
  connect(_target, &QLineEdit::returnPressed, this, [this] { _add(); });
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

QWidget* AddCustomRoutePage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"add_custom_route"]);
  // Takes the fields out of the old body first. The base deletes that body after build() returns,
  // and fields still inside would be deleted with it, leaving _name and _target dangling.
  for (QLineEdit* f : {_name, _target}) f->setParent(this);
  ScrollColumn* scroll = pageColumn(6);
  QVBoxLayout* column = scroll->column();
  column->addWidget(aboutBox(s, u"about_add_route", u"about_add_route_desc", false, &_expanded));
  column->addSpacing(8);
  auto label = [](const QString& text) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(theme::font(theme::kSmallSize, QFont::DemiBold));
    l->setProperty("kind", "muted");
    return l;
  };
  column->addWidget(label(s[u"split_route_name"]));
  _name->setPlaceholderText(s[u"split_route_name_hint"]);
  column->addWidget(_name);
  column->addSpacing(8);
  column->addWidget(label(s[u"split_ip_label"]));
  _target->setPlaceholderText(s[u"split_hint"]);
  column->addWidget(_target);
  column->addSpacing(16);
  QPushButton* add = makeButton(s[u"split_add"], ButtonKind::kFilled);
  add->setObjectName("splitAdd");
  add->setFixedHeight(44);
  connect(add, &QPushButton::clicked, this, [this] { _add(); });
  column->addWidget(add);
  column->addStretch();
  // Changing a widget's parent hides it, so fields moved out of an old body must be shown again.
  for (QLineEdit* f : {_name, _target}) f->show();
  return scroll;
}

// Both texts are trimmed and the controller alone judges them: even a blank target is passed on.
// It answers with a message on failure and with nothing on success.
void AddCustomRoutePage::_add() {
  const QString target = _target->text().trimmed();
  const QString name = _name->text().trimmed();
  const std::optional<QString> failure = _controller.addSplitRoute(target, name);
  if (!failure) {
    if (Navigator* nav = Navigator::of(this)) {
      // Pops only while this page is on top, so that a page lying above it is not closed in its
      // place.
      if (nav->topPage() == this) nav->pop();
    }
    return;
  }
  // The form stays open with its text, so the entry can be corrected and sent again.
  SnackBar::show(this, *failure);
}
