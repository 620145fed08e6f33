// The three-page first-run tutorial that stands in for the home until the user skips or
// finishes it. The root keeps the step; this page only shows it.
#pragma once

#include <QWidget>
#include <functional>

class AppStrings;

class TutorialOverlay : public QWidget {
  Q_OBJECT
 public:
  // step 0 to 2; onNext runs from Next (Get Started on the last step), onSkip from Skip.
  TutorialOverlay(int step, const AppStrings& strings, std::function<void()> onNext,
                  std::function<void()> onSkip, QWidget* parent = nullptr);

  int step() const { return _step; }

 private:
  int _step;
};
