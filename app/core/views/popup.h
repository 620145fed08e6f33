// A route that floats over the navigator's pages: a scrim over the whole window and a content
// box placed by the kind of popup (centred dialog, bottom sheet, anchored menu). It opens with
// open(), which returns at once (no nested event loop), and tells its end through closed().
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class Navigator;

class Popup : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress WRITE setProgress)
 public:
  explicit Popup(QWidget* parent = nullptr);
  // A popup deleted before it was done still reports closed() with no result.
  ~Popup() override;

  // A tap on the scrim closes it (with no result). On by default.
  void setBarrierDismissible(bool dismissible) { barrierDismissible_ = dismissible; }
  bool barrierDismissible() const { return barrierDismissible_; }
  // Esc and the back action close it (with no result). On by default.
  void setEscapeDismissible(bool dismissible) { escapeDismissible_ = dismissible; }
  bool escapeDismissible() const { return escapeDismissible_; }
  void setScrimColor(const QColor& colour);

  // Shows the popup over the pages of the navigator that holds `anywhere` (or is it).
  // False when there is no navigator; the popup is then deleted.
  bool open(QWidget* anywhere);
  bool isOpen() const { return open_; }

  // Closes it with a result (an invalid QVariant means dismissed): emits closed() once and
  // deletes the popup later.
  void done(const QVariant& result = {});

  QWidget* content() const { return content_; }

  // Waits for the popup's end: its result, or none when it was dismissed or deleted without
  // being closed. (Awaiting closed() itself never resumes after a deletion: the queued wake-up
  // dies with the popup.)
  static QCoro::Task<QVariant> waitClosed(QPointer<Popup> popup);

  double progress() const { return progress_; }
  void setProgress(double progress);

 signals:
  void closed(const QVariant& result);

 protected:
  // The content box (owned). Subclasses place it through contentRect.
  void setContent(QWidget* content);
  virtual QRect contentRect(const QRect& area) const;
  // How long the opening takes; 0 shows it at once.
  virtual int openDurationMs() const { return 150; }
  // Recomputes the content's place (after a content change).
  void relayout();

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void finish(const QVariant& result);

  QPointer<Navigator> navigator_;
  QPointer<QWidget> content_;
  QPointer<QWidget> previousFocus_;
  QColor scrim_;
  bool barrierDismissible_ = true;
  bool escapeDismissible_ = true;
  bool open_ = false;
  bool done_ = false;
  QVariant result_;
  double progress_ = 1.0;
};
