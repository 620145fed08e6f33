// The CSTP CONNECT request: pure builders, so the exact bytes can be checked.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The Cookie header's value for a session cookie as the login returned it.
std::string CookieHeaderValue(const std::string& cookie);

struct CstpRequestInputs {
  std::string host;
  uint32_t port = 443;
  std::string cookie;      // raw session cookie
  std::string clientName;  // computer name
  int32_t mtu = 1399;
  const std::array<uint8_t, 48>* masterSecret = nullptr;  // null: no master-secret line
};

// The DTLS cipher suites the request offers. No 3DES: its 64-bit blocks are not safe for a
// long-lived data channel.
inline constexpr const char* kCstpDtlsCipherSuite =
    "PSK-NEGOTIATE:OC-DTLS1_2-AES256-GCM:OC-DTLS1_2-AES128-GCM:AES256-SHA:AES128-SHA";
inline constexpr const char* kCstpDtls12CipherSuite =
    "PSK-NEGOTIATE:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";

std::string BuildCstpConnectRequest(const CstpRequestInputs& in);
// The Host header's value: the host, with ":port" unless the port is 443.
std::string CstpHostValue(const std::string& host, uint32_t port);
// Empty when the request may leave; otherwise the error text.
std::string CheckCstpRequest(const std::string& request);
// A CR, LF or NUL in a value would end its header line and let it add headers.
bool HasLineBreak(const std::string& value);
// This machine's name for X-CSTP-Hostname.
std::string LocalHostName();
