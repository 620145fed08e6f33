#include "app/core/utils/dev_log.h"

#include <QDebug>

#include "app/core/utils/log_scrub.h"
#include "app/core/utils/log_text.h"

void DevLog(const char* component, const QString& text) {
  // Its lines carry node names and service answers to the root process's terminal, and none of
  // its callers writes a line break of its own.
  qDebug().noquote() << "[" << component << "]" << log_text::escaped(log_scrub::scrub(text));
}
