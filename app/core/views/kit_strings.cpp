/*
 * Keeps one language code for the whole process and picks a literal on each call, so a text
 * fetched before setLanguage stays in the old language.
 */
#include "app/core/views/kit_strings.h"

namespace {

QString g_language = "zh";

QString Pick(const char* zh, const char* en, const char* es) {
  if (g_language == "en") return QString::fromUtf8(en);
  if (g_language == "es") return QString::fromUtf8(es);
  return QString::fromUtf8(zh);
}

}  // namespace

void KitStrings::setLanguage(const QString& language) {
  // The match is exact: "en_US" or "EN" is stored as zh.
  g_language = (language == "en" || language == "es") ? language : QString("zh");
}
QString KitStrings::language() { return g_language; }
QString KitStrings::ok() { return Pick("确定", "OK", "Aceptar"); }
QString KitStrings::cancel() { return Pick("取消", "Cancel", "Cancelar"); }
QString KitStrings::close() { return Pick("关闭", "Close", "Cerrar"); }
QString KitStrings::back() { return Pick("返回", "Back", "Atrás"); }
