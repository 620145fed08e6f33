// DTLS upgrade: placeholder that keeps the data plane on TCP until the DTLS clients land.
#include <cctype>

#include "host/ssl/debug_log_shim.h"
#include "host/ssl/ssl_tunnel.h"

std::string ClassifyDtlsPath(int port, const std::string& cipherSuite, bool hasSessionId) {
  std::string up = cipherSuite;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](const char* s) { return up.find(s) != std::string::npos; };
  if (port > 0 && has("PSK-NEGOTIATE")) return "psk";
  bool legacy = has("AES256-SHA") || has("AES128-SHA") || has("DES-CBC3-SHA") ||
                has("DES-CBC-SHA") || has("DHE-RSA-AES") ||
                (has("AES") && has("SHA") && !has("PSK") && !has("GCM"));
  if (port > 0 && (legacy || hasSessionId)) return "legacy";
  return "tcp-only";
}

void SslTunnel::StartDtls() {
  dtls_active_ = false;
  DebugLog("DTLS skip: upgrade not available; using TCP (path_hint=" + dtls_path_hint_ + ")");
}

void SslTunnel::DtlsLegacyUpgrade(LegacyUpgradeArgs) {}

void SslTunnel::DtlsPskUpgrade(PskUpgradeArgs) {}
