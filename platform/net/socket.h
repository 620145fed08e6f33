// The SSL tunnel's control socket: IPv4 TCP, close-on-exec, waits through poll, and errors
// that carry errno together with the Windows-compatible number of the one mapping table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sys_error.h"

namespace platform::net {

enum class ConnectStage { kOk, kResolve, kSocket, kConnect };

struct ConnectOutcome {
  int fd = -1;
  std::string ip;  // dotted IPv4 text of the address tried
  ConnectStage stage = ConnectStage::kOk;
  SysError error;
};

// Resolves host to IPv4 (first address only) and connects within timeoutMs; a set cancel flag
// ends the wait early with ECANCELED. The socket is left blocking.
ConnectOutcome TcpConnect(const std::string& host, int port, int timeoutMs,
                          const std::atomic<bool>* cancel = nullptr);

bool SetIoTimeouts(int fd, int ms);
bool SetNoDelay(int fd, bool on);
bool SetBlocking(int fd, bool blocking);
// Send and receive buffers of at least bytes each as the kernel counts them, past the system's
// limit where the process may (CAP_NET_ADMIN); false when either stayed smaller.
bool SetBufferSizes(int fd, int bytes);
// True when the socket became readable (or writable) within ms; false on time-out or error.
bool WaitReadable(int fd, int ms);
bool WaitWritable(int fd, int ms);
// The socket's pending error (SO_ERROR), or errno when that cannot be read.
int PendingError(int fd);

}  // namespace platform::net
