// The kit's own texts (standard button labels and tooltips), in the app's language. They follow
// the root's locale like the toolkit's texts do: zh (the default), en, es.
#pragma once

#include <QString>

class KitStrings {
 public:
  // "zh", "en" or "es"; anything else counts as zh.
  static void setLanguage(const QString& language);
  static QString language();

  static QString ok();
  static QString cancel();
  static QString close();
  static QString back();
};
