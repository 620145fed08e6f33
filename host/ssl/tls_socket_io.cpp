#include "host/ssl/tls_socket_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/socket.h"

namespace {

// One recv takes this much: dozens of the gateway's records at once.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr int kWritableWaitMs = 50;

bool Transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

TlsSocketIo::TlsSocketIo(int fd) : fd_(fd), in_(kReadBuffer) {}

TlsSocketIo::~TlsSocketIo() = default;

BIO_METHOD* TlsSocketIo::Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel socket");
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, Ctrl);
    return m;
  }();
  return method;
}

BIO* TlsSocketIo::NewBio() {
  BIO* bio = BIO_new(Method());
  if (!bio) return nullptr;
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  return bio;
}

int TlsSocketIo::Write(BIO* bio, const char* data, int len) {
  auto* self = static_cast<TlsSocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  self->out_.append(data, static_cast<size_t>(len));
  return len;
}

int TlsSocketIo::Read(BIO* bio, char* out, int len) {
  auto* self = static_cast<TlsSocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  if (self->in_begin_ == self->in_end_) {
    if (self->nonblocking_ && !self->may_recv_) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const ssize_t n = ::recv(self->fd_, self->in_.data(), self->in_.size(),
                             self->nonblocking_ ? MSG_DONTWAIT : 0);
    if (n == 0) return 0;  // the peer closed TCP
    if (n < 0) {
      if (Transient(errno)) {
        self->may_recv_ = false;
        BIO_set_retry_read(bio);
      }
      return -1;  // errno tells the caller what failed
    }
    self->in_begin_ = 0;
    self->in_end_ = static_cast<size_t>(n);
    // A recv that did not fill the buffer emptied the socket: nothing more until it polls
    // readable again.
    if (self->in_end_ < self->in_.size()) self->may_recv_ = false;
  }
  const size_t take = std::min(static_cast<size_t>(len), self->in_end_ - self->in_begin_);
  std::memcpy(out, self->in_.data() + self->in_begin_, take);
  self->in_begin_ += take;
  return static_cast<int>(take);
}

long TlsSocketIo::Ctrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TlsSocketIo*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Records go out when the tunnel flushes: once per pass of the worker.
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->Buffered());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->Unsent());
    default:
      return 0;
  }
}

TlsSocketIo::Flushed TlsSocketIo::Flush(bool wait, int* errnum) {
  while (out_sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
      // A short send filled the socket: the next one would only be refused.
      if (!wait && out_sent_ < out_.size()) break;
      continue;
    }
    const int e = n < 0 ? errno : EPIPE;
    if (!Transient(e)) {
      if (errnum) *errnum = e;
      return Flushed::kLost;
    }
    if (!wait) break;
    platform::net::WaitWritable(fd_, kWritableWaitMs);
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
    return Flushed::kDone;
  }
  // What the socket did not take goes first next time.
  out_.erase(0, out_sent_);
  out_sent_ = 0;
  return Flushed::kWouldBlock;
}
