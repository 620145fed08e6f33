/*
 * Derives the DTLS pre-shared key from the TLS session with OpenSSL's keying-material exporter, so
 * both ends can compute the same 32 bytes without sending them.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "host/debug_log.h"
#include "host/ssl/dtls/dtls_psk_client.h"

bool ExportPsk(SSL* ssl, uint8_t out[32], std::string* err) {
  if (!ssl) {
    if (err) *err = "no TLS context";
    return false;
  }
  static const char kLabel[] = "EXPORTER-openconnect-psk";
  // The label's length leaves out its terminating zero, and the final 0 says no context is used;
  // either would change the key.
  int rc = SSL_export_keying_material(ssl, out, 32, kLabel, sizeof(kLabel) - 1, nullptr, 0, 0);
  if (rc == 1) {
    DebugLog("DTLS: PSK exporter ok");
    return true;
  }
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  char line[512];
  std::snprintf(line, sizeof(line), "SSL_export_keying_material failed rc=%d %s", rc, text);
  if (err) *err = line;
  DebugLog(std::string("DTLS: ") + line);
  return false;
}
