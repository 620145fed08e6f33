/*
 * Pins how port, cipher name and session id from the gateway's answer choose between the PSK,
 * legacy and TCP-only paths.
 */
#include <gtest/gtest.h>

#include "host/ssl/ssl_tunnel.h"

TEST(DtlsPathTest, ClassifiesTheGatewayOffer) {
  // A port of 0 or below rules out DTLS whatever else is offered. PSK-NEGOTIATE matches in either
  // case; AES256-GCM-SHA384 and plain PSK count as legacy only with a session id.
  struct Case {
    int port;
    const char* cipher;
    bool sessionId;
    const char* path;
  } cases[] = {
      {443, "PSK-NEGOTIATE", false, "psk"},
      {443, "psk-negotiate", true, "psk"},
      {0, "PSK-NEGOTIATE", true, "tcp-only"},
      {443, "AES128-SHA", false, "legacy"},
      {443, "aes256-sha", false, "legacy"},
      {443, "DHE-RSA-AES128-SHA", false, "legacy"},
      {443, "AES256-GCM-SHA384", false, "tcp-only"},
      {443, "AES256-GCM-SHA384", true, "legacy"},
      {443, "OC-DTLS1_2-AES128-GCM", true, "legacy"},
      {443, "PSK", false, "tcp-only"},
      {443, "PSK", true, "legacy"},
      {-1, "AES128-SHA", true, "tcp-only"},
      {443, "", false, "tcp-only"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyDtlsPath(c.port, c.cipher, c.sessionId), c.path)
        << c.port << " " << c.cipher << " " << c.sessionId;
}
