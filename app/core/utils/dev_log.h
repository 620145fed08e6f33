// Diagnostic messages: the developer's log (Qt's message handler, standard error by default),
// never a file and never shown to users. Each carries a short component tag.
#pragma once

#include <QString>

void DevLog(const char* component, const QString& text);
