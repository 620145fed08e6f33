/*
 * Builds one page of a three-step introduction: an icon, a welcome line, the step's text, a row of
 * progress marks and two buttons. Everything is chosen in the constructor from the clamped step
 * and the strings passed in, so another step or language needs a new widget. The buttons change
 * nothing here; they call the functions they were given, and the owner decides what comes next.
 */
#include "app/tutorial_overlay.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/i18n/app_strings.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/theme.h"

namespace {

struct Page {
  Icon icon;
  QString (AppStrings::*text)() const;
};

// Indexed by the step, 0 to 2. The clamp and the last-step test in the constructor and the loop in
// StepMarks count on three entries, so they change together.
const Page kPages[] = {
    {Icon::kAddCircleOutline, &AppStrings::tutorialStep1},
    {Icon::kLink, &AppStrings::tutorialStep2},
    {Icon::kForkRight, &AppStrings::tutorialStep3},
};

QWidget* StepMarks(int step) {
  auto* marks = new QWidget;
  auto* row = new QHBoxLayout(marks);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // The current step's mark is 24 wide and the others 8: step 1 gives 8, 24, 8.
  for (int i = 0; i < 3; ++i) {
    auto* mark = new QWidget;
    mark->setObjectName(i == step ? "tutorialMarkCurrent" : "tutorialMark");
    mark->setAttribute(Qt::WA_StyledBackground);
    mark->setFixedSize(i == step ? 24 : 8, 8);
    mark->setStyleSheet(
        QString("background: %1; border-radius: 4px;")
            .arg(theme::cssColor(i == step ? QColor::fromRgba(theme::kPrimary)
                                           : theme::withOpacity(theme::kOnSurface, 0.3))));
    row->addWidget(mark);
  }
  return marks;
}

}  // namespace

TutorialOverlay::TutorialOverlay(int step, const AppStrings& strings,
                                 std::function<void()> onNext, std::function<void()> onSkip,
                                 QWidget* parent)
    : QWidget(parent), _step(std::clamp(step, 0, 2)) {
  setObjectName("tutorialOverlay");
  const Page& page = kPages[_step];
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  // Spare height is shared 2 to 3 above and below the content, which puts it a little over the
  // middle.
  column->addStretch(2);
  column->addWidget(new IconView(page.icon, QColor::fromRgba(theme::kPrimary), 80), 0,
                    Qt::AlignHCenter);
  auto* welcome = new QLabel(strings.tutorialWelcome());
  welcome->setTextFormat(Qt::PlainText);
  welcome->setObjectName("tutorialWelcome");
  welcome->setFont(theme::font(theme::kHeadlineSize, QFont::Bold));
  welcome->setAlignment(Qt::AlignCenter);
  welcome->setWordWrap(true);
  column->addWidget(welcome);
  auto* text = new QLabel((strings.*page.text)());
  text->setTextFormat(Qt::PlainText);
  text->setObjectName("tutorialText");
  text->setFont(theme::font(theme::kBodySize));
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  text->setStyleSheet(QString("color: %1;").arg(theme::cssColor(QColor::fromRgba(theme::kMuted))));
  column->addWidget(text);
  column->addWidget(StepMarks(_step), 0, Qt::AlignHCenter);
  column->addStretch(3);

  auto* actions = new QHBoxLayout;
  auto* skip = makeButton(strings.tutorialSkip(), ButtonKind::kText);
  skip->setObjectName("tutorialSkip");
  auto* next = makeButton(_step >= 2 ? strings.tutorialDone() : strings.tutorialNext(),
                          ButtonKind::kFilled);
  next->setObjectName("tutorialNext");
  // The connection holds its own copy of the function; an empty one makes the button do nothing.
  connect(skip, &QPushButton::clicked, this, [onSkip] {
    if (onSkip) onSkip();
  });
  connect(next, &QPushButton::clicked, this, [onNext] {
    if (onNext) onNext();
  });
  actions->addWidget(skip);
  actions->addStretch();
  actions->addWidget(next);
  column->addLayout(actions);
}
