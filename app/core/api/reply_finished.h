// co_await ReplyFinished{reply}: resumes once the reply has finished, from the event loop and
// never inside its finished() signal, so the code after the await may delete the reply and its
// network manager. A reply that is deleted without finishing never resumes: abort it first.
#pragma once

#include <QCoreApplication>
#include <QNetworkReply>
#include <coroutine>

struct ReplyFinished {
  QNetworkReply* reply;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) const {
    QObject* loop = QCoreApplication::instance();
    auto resumeLater = [awaiting, loop] {
      QMetaObject::invokeMethod(loop, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
    };
    if (reply->isFinished()) {
      resumeLater();
      return;
    }
    QObject::connect(reply, &QNetworkReply::finished, loop, resumeLater,
                     Qt::SingleShotConnection);
  }
  void await_resume() const noexcept {}
};
