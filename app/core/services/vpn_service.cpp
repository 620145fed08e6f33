/*
 * Both exception constructors finish their texts up front, so what() can return a pointer into a
 * string the exception owns.
 */
#include "app/core/services/vpn_service.h"

ChannelError::ChannelError(QString code, QString message, QString details)
    : _code(std::move(code)), _message(std::move(message)), _details(std::move(details)) {
  _text = (_code + ": " + _message + " " + _details).trimmed();
  _what = _text.toStdString();
}

ChannelFormatError::ChannelFormatError(QString message)
    : _message(std::move(message)), _what(_message.toStdString()) {}
