/*
 * Drives the split routing screens by mouse and typed text, and checks both what is shown and what
 * the controller holds. One test walks through a single story: switch the feature off, open the
 * empty list, add two routes, have four refused, then delete both. The steps share one harness and
 * each relies on the routes left by the one before, so they cannot be reordered. Clicks go through
 * ClickNamed, which finds widgets by object name and settles the event loop afterwards.
 */
#include "app/features/split_routing/split_routing_page.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "app/core/views/list_tile.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/toggle_switch.h"
#include "tests/unit/app/features/settings/settings_test_support.h"

namespace {

// Reads the rows in child order. isVisibleTo(page) skips hidden tiles without requiring the page
// itself to be on screen.
QStringList RouteTexts(QWidget* page) {
  QStringList texts;
  for (ListTile* t : page->findChildren<ListTile*>("splitRoute")) {
    if (t->isVisibleTo(page)) texts << t->titleLabel()->text();
  }
  return texts;
}

TEST(SplitRoutingPageTest, ToggleAddRefuseAndDeleteTheLast) {
  SettingsHarness h;
  auto* split = h.push(new SplitRoutingPage(*h.controller));
  EXPECT_EQ(h.topTitle(), "Traffic Split");
  auto* toggle = split->findChild<ToggleSwitch*>("splitToggleSwitch");
  EXPECT_TRUE(toggle->isChecked());
  ClickNamed<ToggleSwitch>(split, "splitToggleSwitch");
  h.clock.advance(0);
  h.settle();
  EXPECT_FALSE(h.controller->splitRoutingEnabled());
  // Looked up afresh, so the check does not depend on the earlier switch having outlived the
  // update.
  EXPECT_FALSE(split->findChild<ToggleSwitch*>("splitToggleSwitch")->isChecked());
  EXPECT_EQ(h.navigator->topPage(), split);

  ClickNamed(split, "splitListEntry");
  QWidget* list = h.navigator->topPage();
  EXPECT_EQ(h.topTitle(), "Custom Split Route List");
  EXPECT_EQ(list->findChild<QLabel*>("splitEmpty")->text(), "No routing rules");

  // Adds with blanks around both fields; the form closes back to the list.
  auto add = [&](const QString& name, const QString& target) {
    ClickNamed(list, "splitAddEntry");
    auto* form = qobject_cast<AddCustomRoutePage*>(h.navigator->topPage());
    EXPECT_NE(form, nullptr);
    form->nameField()->setText(name);
    form->targetField()->setText(target);
    ClickNamed<QPushButton>(form, "splitAdd");
    // Only of use after a refusal: an accepted route closes the form, so the pointer may then be
    // dangling.
    return form;
  };
  add("  Office LAN ", " 10.0.0.* ");
  EXPECT_EQ(h.navigator->topPage(), list);
  add("", "192.168.1.5");
  // The blanks typed around the fields are gone, a name and its target are joined by two spaces,
  // and a route with no name shows its target alone.
  EXPECT_EQ(RouteTexts(list), (QStringList{"Office LAN  10.0.0.*", "192.168.1.5"}));
  EXPECT_EQ(list->findChild<QLabel*>("splitEmpty"), nullptr);

  // Refused targets keep the form open with the fields as typed and say why.
  const std::pair<const char*, const char16_t*> refused[] = {{"10.0.0.256", u"err_split_invalid"},
                                                             {"10.0.0", u"err_split_invalid"},
                                                             {"a.b.c.d", u"err_split_invalid"},
                                                             {"10.0.0.*", u"err_split_duplicate"}};
  // In turn: a last part above 255, only three parts, parts that are not numbers, and a target the
  // first add already stored.
  for (const auto& [target, key] : refused) {
    AddCustomRoutePage* form = add("x", target);
    EXPECT_EQ(h.navigator->topPage(), form) << target;
    EXPECT_EQ(form->targetField()->text(), target);
    EXPECT_EQ(h.navigator->findChild<SnackBar*>()->text(), AppStrings::en()[QStringView(key)]);
    // Back to the list, since the next add() clicks a button there.
    h.navigator->pop();
    h.settle();
  }
  EXPECT_EQ(h.controller->splitRoutes().size(), 2);

  // Two routes remain, so the list shrinks to 1 and then 0. The button is searched for on each
  // pass because its row goes with the route.
  for (int left = 1; left >= 0; --left) {
    ClickNamed<QPushButton>(list, "splitDelete");
    EXPECT_EQ(RouteTexts(list).size(), left);
  }
  EXPECT_EQ(list->findChild<QLabel*>("splitEmpty")->text(), "No routing rules");
}

}  // namespace
