// A failure as the sign-in classifiers see it: a caught exception, or a bare text (what a
// screen may hand over instead of an exception).
#pragma once

#include <QString>
#include <exception>

struct AppError {
  std::exception_ptr exception;  // null: a bare text
  QString text;

  static AppError of(std::exception_ptr e) { return AppError{std::move(e), {}}; }
  static AppError ofText(QString t) { return AppError{nullptr, std::move(t)}; }
  bool isText() const { return !exception; }
};
