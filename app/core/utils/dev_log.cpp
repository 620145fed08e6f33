#include "app/core/utils/dev_log.h"

#include <QDebug>

#include "app/core/utils/log_scrub.h"

void DevLog(const char* component, const QString& text) {
  qDebug().noquote() << "[" << component << "]" << log_scrub::scrub(text);
}
