// DTLS upgrade: after CONNECT the data plane moves to DTLS in the background when the gateway
// offers it; until a handshake completes, and whenever it fails, the tunnel stays on TCP.
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/ssl/cstp/cstp_request.h"
#include "host/ssl/dtls/dtls_legacy_client.h"
#include "host/ssl/dtls/dtls_psk_client.h"
#include "host/ssl/dtls/dtls_upgrade_install.h"
#include "host/ssl/dtls/dtls_upgrade_keepalive.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/crypto/random.h"

namespace {

// The cast to unsigned char keeps toupper defined for bytes above 0x7F, which a name chosen by the
// gateway may hold.
std::string Upper(const std::string& text) {
  std::string up = text;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

// Zeroes before clearing, because clear alone only sets the size to 0 and leaves the bytes in the
// buffer.
void Wipe(std::vector<uint8_t>& secret) {
  platform::crypto::SecureZero(secret.data(), secret.size());
  secret.clear();
}

// Texts of one upgrade thread.
struct UpgradeTexts {
  const char* cancel;
  // Ends in an open parenthesis that FinishDtlsUpgrade closes after the error text.
  const char* failurePrefix;
  const char* discard;
  const char* path;
};

constexpr UpgradeTexts kPskTexts = {
    "DTLS: cancelled after handshake; discarding",
    "DTLS handshake failed (",
    "DTLS: handshake OK but tunnel never reached running; discarding",
    " path=psk (upgraded data plane)",
};
constexpr UpgradeTexts kLegacyTexts = {
    "DTLS legacy: cancelled after handshake; discarding",
    "DTLS legacy handshake failed (",
    "DTLS legacy: handshake OK but tunnel never reached running; discarding",
    " path=legacy (upgraded data plane)",
};

}  // namespace

// Names the path from the offer alone. Without a positive port the answer is "tcp-only" whatever
// the suite, and PSK-NEGOTIATE is tested before the session id, so an offer with both gives "psk".
std::string ClassifyDtlsPath(int port, const std::string& cipherSuite, bool hasSessionId) {
  std::string up = Upper(cipherSuite);
  auto has = [&](const char* s) { return up.find(s) != std::string::npos; };
  if (port > 0 && has("PSK-NEGOTIATE")) return "psk";
  // Matches parts of names: "AES128-SHA256" counts through "AES128-SHA". "AES128-GCM-SHA256"
  // matches none of these and is legacy only when a session id came with it.
  bool legacy = has("AES256-SHA") || has("AES128-SHA") || has("DES-CBC3-SHA") ||
                has("DES-CBC-SHA") || has("DHE-RSA-AES") ||
                (has("AES") && has("SHA") && !has("PSK") && !has("GCM"));
  if (port > 0 && (legacy || hasSessionId)) return "legacy";
  return "tcp-only";
}

// Picks the method, checks or exports its key material on the calling thread, then leaves the
// handshake to a background thread. Each early return leaves dtls_active_ false, so the data stays
// on TCP.
void SslTunnel::StartDtls() {
  // The master secret sent in the CONNECT request is needed only for the legacy upgrade's
  // own copy; the tunnel keeps none of it, whichever way this ends.
  struct WipeOnReturn {
    std::array<uint8_t, 48>& secret;
    ~WipeOnReturn() { platform::crypto::SecureZero(secret.data(), secret.size()); }
  } wipeMaster{dtls_master_secret_};
  dtls_active_ = false;
  if (dtls_port_ <= 0) {
    DebugLog("DTLS skip: no X-DTLS-Port; using TCP (path_hint=" + dtls_path_hint_ + ")");
    return;
  }
  const DtlsMethod method =
      ChooseDtlsMethod(dtls_cipher_suite_, dtls_path_hint_, !dtls_session_id_.empty());
  const bool psk = method == DtlsMethod::kPsk;
  const bool legacy = method == DtlsMethod::kLegacy;
  // The host route to the gateway, outside the tunnel, whatever the method.
  EnsureEndpointRoute();
  const std::string target = !server_ip_.empty() ? server_ip_ : host_;
  const int port = dtls_port_;

  // Assigning to a std::thread that is still joinable ends the process, so an earlier upgrade
  // thread is joined first; this call blocks until that one is done. A thread that cannot be
  // created is logged, not thrown on.
  auto start = [this](std::function<void()> body) {
    if (dtls_thread_.joinable()) dtls_thread_.join();
    try {
      dtls_thread_ = std::thread(std::move(body));
    } catch (const std::system_error& e) {
      DebugLog(std::string("DTLS upgrade thread start failed: ") + e.what() + "; using TCP");
    }
  };

  if (legacy) {
    // A path hint of "legacy" selects this method even without a session id, so each piece is
    // checked here. The log gives only a flag for the secret and a length for the id, not their
    // bytes.
    if (!dtls_master_secret_valid_ || dtls_session_id_.empty() || dtls_cipher_suite_.empty()) {
      DebugLog(std::string("DTLS skip: legacy missing material master=") +
               (dtls_master_secret_valid_ ? "1" : "0") +
               " sessionIdLen=" + std::to_string(dtls_session_id_.size()) + " cipher=[" +
               LogText(dtls_cipher_suite_) + "]; using TCP");
      return;
    }
    // The gateway picks the suite; one we did not offer (a NULL cipher) would carry the data
    // unprotected, and is never tried.
    if (!IsOfferedLegacyCipher(dtls_cipher_suite_, dtls_cipher_is_dtls12_)) {
      DebugLog("DTLS skip: legacy cipher not offered cipher=[" + LogText(dtls_cipher_suite_) +
               "] dtls12=" + (dtls_cipher_is_dtls12_ ? "1" : "0") + "; using TCP");
      return;
    }
    // The name now equals an offered suite, so it is logged as it stands; the names refused above
    // went through LogText.
    DebugLog("DTLS: legacy path port=" + std::to_string(port) + " cipher=" + dtls_cipher_suite_ +
             " dtls12=" + (dtls_cipher_is_dtls12_ ? "1" : "0") +
             " sessionIdLen=" + std::to_string(dtls_session_id_.size()) +
             "; background UDP handshake (12s x 3)");
    LegacyUpgradeArgs args;
    args.tunnel = this;
    args.host = target;
    args.port = port;
    // Must be copied before returning: wipeMaster zeroes the array on return, while the thread may
    // still be in its handshake.
    args.masterSecret.assign(dtls_master_secret_.begin(), dtls_master_secret_.end());
    args.sessionId = dtls_session_id_;
    args.cipherSuite = dtls_cipher_suite_;
    args.dtls12 = dtls_cipher_is_dtls12_;
    // std::function may copy its callable. Through the shared pointer such copies refer to one set
    // of arguments, so the secret is not duplicated, and the body can move it out.
    auto shared = std::make_shared<LegacyUpgradeArgs>(std::move(args));
    start([this, shared] { DtlsLegacyUpgrade(std::move(*shared)); });
    return;
  }
  if (psk) {
    DebugLog("DTLS: CONNECT offered port=" + std::to_string(port) +
             " path_hint=" + dtls_path_hint_ + "; exporting PSK; ClientHello in background");
    // Sized up front, because ExportPsk receives a pointer and no length.
    std::vector<uint8_t> key(32);
    std::string err;
    bool exported;
    {
      // The lock covers both the null test of ssl_ and its use, and is released before the thread
      // starts. With a null ssl_ the export counts as failed and err stays empty.
      std::lock_guard<std::mutex> tls(tls_mutex_);
      exported = ssl_ && ExportPsk(ssl_, key.data(), &err);
    }
    if (!exported) {
      Wipe(key);
      DebugLog("DTLS skip: TLS exporter PSK unavailable; using TCP (" + err + ")");
      DebugLog("data plane transport=tcp (udp=DTLS failed; tcp=CSTP)");
      return;
    }
    DebugLog("DTLS: PSK ready (32 bytes); background UDP handshake (12s x 3)");
    PskUpgradeArgs args;
    args.tunnel = this;
    args.host = target;
    args.port = port;
    args.appId = dtls_app_id_;
    // Moved rather than copied, so the key stays in one buffer, the one DtlsPskUpgrade wipes.
    args.psk = std::move(key);
    auto shared = std::make_shared<PskUpgradeArgs>(std::move(args));
    start([this, shared] { DtlsPskUpgrade(std::move(*shared)); });
    return;
  }
  DebugLog("DTLS skip: no PSK-NEGOTIATE and not legacy (port=" + std::to_string(port) +
           " cipher=" + LogText(dtls_cipher_suite_) + " path_hint=" + dtls_path_hint_ +
           "); using TCP");
}

namespace {

// Waits up to 30 s for the worker to run; a cancel ends the wait at once.
void WaitForRunning(const std::atomic<bool>& running, const std::atomic<bool>& cancel) {
  // 1200 sleeps of 25 ms make the 30 s. The flags are tested before each sleep, so a worker
  // already running costs no wait and a cancel is noticed after one sleep at most.
  for (int i = 0; i < 1200 && !running && !cancel; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

}  // namespace

// Walks the colon-separated offer and compares whole names, case included. For
// "AES256-SHA:AES128-SHA" and the name "AES128-SHA", the first pass finds the colon at 10, fails
// to match and drops 11 characters; the second finds no colon, takes the rest and matches.
bool IsOfferedLegacyCipher(const std::string& name, bool dtls12Header) {
  std::string_view offer = dtls12Header ? kCstpDtls12CipherSuite : kCstpDtlsCipherSuite;
  for (;;) {
    const size_t colon = offer.find(':');
    const std::string_view suite = offer.substr(0, colon);
    // The AES test also refuses a name that is in the offer but is not an AES suite.
    if (suite == name && suite.find("AES") != std::string_view::npos) return true;
    if (colon == std::string_view::npos) return false;
    offer.remove_prefix(colon + 1);
  }
}

DtlsMethod ChooseDtlsMethod(const std::string& cipherSuite, const std::string& pathHint,
                            bool hasSessionId) {
  const std::string up = Upper(cipherSuite);
  // PSK is tested first, so "psk-negotiate" wins even when a session id came too. A bare "PSK"
  // must be the whole name: "PSK-AES128-GCM-SHA256" is left to the hint and the session id.
  if (up.find("PSK-NEGOTIATE") != std::string::npos || up == "PSK") return DtlsMethod::kPsk;
  if (pathHint == "legacy" || hasSessionId) return DtlsMethod::kLegacy;
  return DtlsMethod::kNone;
}

DtlsInstallOutcome FinishDtlsUpgrade(const std::shared_ptr<DtlsTransport>& client, bool ok,
                                     const std::string& err, int port, int dpdSeconds, bool psk,
                                     DtlsInstallTarget target) {
  const UpgradeTexts& texts = psk ? kPskTexts : kLegacyTexts;
  if (ok) WaitForRunning(target.running, target.cancelRequested);
  // Tested before ok, so a handshake that a cancel broke off is reported as cancelled, not as
  // failed. It also wins over a worker that is already running.
  if (target.cancelRequested) {
    DebugLog(texts.cancel);
    if (ok) client->Close();
    return DtlsInstallOutcome::kCancelled;
  }
  if (!ok) {
    DebugLog(texts.failurePrefix + LogText(err) + "); keeping TCP CSTP");
    DebugLog("data plane transport=tcp (udp=DTLS failed; tcp=CSTP)");
    return DtlsInstallOutcome::kFailed;
  }
  // The wait can end with its tries used up, so running is tested again before anything is
  // installed.
  if (!target.running) {
    DebugLog(texts.discard);
    client->Close();
    return DtlsInstallOutcome::kDiscarded;
  }
  // Built only after the wait: its constructor notes the current time as the last send, so the
  // idle period starts at the install.
  auto kept = std::make_shared<DtlsKeepaliveTransport>(client, DtlsKeepaliveInterval(dpdSeconds),
                                                     *target.clock);
  {
    // One lock for all three, so a reader holding stateMutex never sees the active flag without
    // its transport.
    std::lock_guard<std::mutex> lock(target.stateMutex);
    target.installed = kept;
    target.dtlsActive = true;
    target.transport = 2;
  }
  DebugLog("DTLS UDP connected port=" + std::to_string(port) + texts.path);
  DebugLog("data plane transport=udp (udp=DTLS tcp=CSTP)");
  return DtlsInstallOutcome::kInstalled;
}

// Body of the upgrade thread. Connect blocks here, so the tunnel goes on over TCP meanwhile. The
// thread uses the tunnel's members until it returns, so the tunnel must outlive it.
void SslTunnel::DtlsPskUpgrade(PskUpgradeArgs args) {
  EnsureEndpointRoute();
  auto client =
      std::make_shared<DtlsPskClient>(DtlsPskClient::Deps{OpenDtlsUdpSocket, deps_.clock});
  // A disconnect reaches the handshake, so it never waits for its time-outs.
  client->SetCancelFlag(&cancel_requested_);
  std::string err;
  bool ok = client->Connect(args.host, args.port, args.psk.data(), args.psk.size(),
                            args.appId.empty() ? nullptr : args.appId.data(), args.appId.size(),
                            "", &err);
  // Wiped before FinishDtlsUpgrade, which may wait up to 30 s more with the key no longer needed.
  Wipe(args.psk);
  const DtlsInstallOutcome outcome = FinishDtlsUpgrade(
      client, ok, err, args.port, dtls_dpd_, true,
      {running_, cancel_requested_, state_mutex_, dtls_, dtls_active_, transport_,
       deps_.clock});
  // The idle worker sleeps on the descriptors it knew: it must start watching the new one.
  if (outcome == DtlsInstallOutcome::kInstalled) WakeWorker();
}

// Takes the same steps as DtlsPskUpgrade, but connects with the master secret, session id and
// suite agreed in CONNECT; the false passed below selects the legacy log texts.
void SslTunnel::DtlsLegacyUpgrade(LegacyUpgradeArgs args) {
  EnsureEndpointRoute();
  auto client = std::make_shared<DtlsLegacyClient>(DtlsLegacyClient::Deps{deps_.clock});
  client->SetCancelFlag(&cancel_requested_);
  std::string err;
  bool ok = client->Connect(args.host, args.port, args.masterSecret.data(),
                            args.masterSecret.size(), args.sessionId.data(),
                            args.sessionId.size(), args.cipherSuite, args.dtls12, "", &err);
  // This is the thread's own copy; StartDtls zeroes the tunnel's when it returns.
  Wipe(args.masterSecret);
  const DtlsInstallOutcome outcome = FinishDtlsUpgrade(
      client, ok, err, args.port, dtls_dpd_, false,
      {running_, cancel_requested_, state_mutex_, dtls_, dtls_active_, transport_,
       deps_.clock});
  // Called after the state lock is released, and only on an install: the other outcomes leave no
  // new descriptor to watch.
  if (outcome == DtlsInstallOutcome::kInstalled) WakeWorker();
}
