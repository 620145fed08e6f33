// The control connection's socket under OpenSSL: a BIO of our own, so that the records of a
// pass collect in one buffer and reach the socket in one send when flushed, and one recv
// brings every record that has arrived (OpenSSL then takes them from memory).
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TlsSocketIo {
 public:
  enum class Flushed { kDone, kWouldBlock, kLost };

  explicit TlsSocketIo(int fd);
  ~TlsSocketIo();
  TlsSocketIo(const TlsSocketIo&) = delete;
  TlsSocketIo& operator=(const TlsSocketIo&) = delete;

  // A BIO on this object for SSL_set_bio (one reference, freed by the SSL); it must not
  // outlive the object.
  BIO* NewBio();

  // Non-blocking: a recv that finds nothing, or any recv after a short one, answers "retry"
  // until NewRead (the socket polled readable again). Blocking: every read may wait on the
  // socket's own time-outs.
  void SetNonBlocking(bool on) { nonblocking_ = on; }
  bool NonBlocking() const { return nonblocking_; }
  // The next read may go to the socket again.
  void NewRead() { may_recv_ = true; }
  // Bytes received and not yet taken by OpenSSL.
  size_t Buffered() const { return in_end_ - in_begin_; }
  // Bytes OpenSSL wrote that have not reached the socket.
  size_t Unsent() const { return out_.size() - out_sent_; }

  // Sends what is buffered: all of it when `wait` (polling for room), else what the socket
  // takes now. errnum: errno of a failed send.
  Flushed Flush(bool wait, int* errnum);

 private:
  static int Write(BIO* bio, const char* data, int len);
  static int Read(BIO* bio, char* out, int len);
  static long Ctrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* Method();

  int fd_;
  bool nonblocking_ = false;
  bool may_recv_ = true;
  std::vector<char> in_;
  size_t in_begin_ = 0, in_end_ = 0;
  std::string out_;
  size_t out_sent_ = 0;
};
