// The two decisions of the DTLS upgrade, apart from the tunnel so tests can drive them: which
// method the gateway's offer selects, and what becomes of a finished handshake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/ssl/dtls/dtls_transport.h"
#include "platform/clock/monotonic.h"

enum class DtlsMethod { kNone, kPsk, kLegacy };

// PSK for an offer holding "PSK-NEGOTIATE" (any case) or exactly "PSK"; else legacy when the
// path hint is "legacy" or the gateway sent a session id.
DtlsMethod ChooseDtlsMethod(const std::string& cipherSuite, const std::string& pathHint,
                            bool hasSessionId);

// The legacy method runs only on an AES suite the CONNECT request offered, named exactly as in
// the offer of the header the gateway answered in (X-DTLS12-CipherSuite when dtls12Header);
// any other name, a NULL cipher among them, keeps the data channel on TLS.
bool IsOfferedLegacyCipher(const std::string& name, bool dtls12Header);

// The tunnel's state the upgrade thread reads and, on install, writes.
struct DtlsInstallTarget {
  std::atomic<bool>& running;
  std::atomic<bool>& cancelRequested;
  std::mutex& stateMutex;
  std::shared_ptr<DtlsTransport>& installed;  // under stateMutex
  std::atomic<bool>& dtlsActive;
  std::atomic<uint8_t>& transport;
  // The keep-alive's clock.
  platform::clock::Monotonic* clock = &platform::clock::SystemMonotonic();
};

enum class DtlsInstallOutcome { kInstalled, kCancelled, kFailed, kDiscarded };

// After a handshake (ok) waits up to 30 s for the worker to run, a cancel ending the wait at
// once; then installs the client behind the keepalive, or closes it, and logs which.
DtlsInstallOutcome FinishDtlsUpgrade(const std::shared_ptr<DtlsTransport>& client, bool ok,
                                     const std::string& err, int port, int dpdSeconds, bool psk,
                                     DtlsInstallTarget target);
