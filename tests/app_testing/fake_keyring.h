// A keyring for tests: an in-memory map, available or not. While held, calls wait until
// release() is called, so a test can line several up behind a slow keyring.
#pragma once

#include <QCoro/QCoroSignal>
#include <QMap>
#include <QObject>

#include "app/core/services/secure_keyring.h"

class FakeKeyringGate : public QObject {
  Q_OBJECT
 signals:
  void released();
};

class FakeKeyring final : public SecureKeyring {
 public:
  explicit FakeKeyring(bool available = true) : available(available) {}

  QCoro::Task<Result> read(QString name) override {
    ++reads;
    if (held) co_await qCoro(&gate_, &FakeKeyringGate::released);
    if (!available) co_return Result{Outcome::Unavailable, {}, "no keyring"};
    if (!entries.contains(name)) co_return Result{Outcome::NotFound, {}, "not found"};
    co_return Result{Outcome::Ok, entries.value(name), {}};
  }

  QCoro::Task<Result> write(QString name, QByteArray data) override {
    ++writes;
    if (held) co_await qCoro(&gate_, &FakeKeyringGate::released);
    if (!available) co_return Result{Outcome::Unavailable, {}, "no keyring"};
    entries.insert(name, data);
    co_return Result{Outcome::Ok, {}, {}};
  }

  void release() {
    held = false;
    emit gate_.released();
  }

  bool available;
  bool held = false;
  QMap<QString, QByteArray> entries;
  int reads = 0;
  int writes = 0;

 private:
  FakeKeyringGate gate_;
};
