#include "app/core/utils/dev_log.h"

#include <QDebug>

void DevLog(const char* component, const QString& text) {
  qDebug().noquote() << "[" << component << "]" << text;
}
