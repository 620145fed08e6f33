// The gateway's answer to CONNECT: a pure parser of its header block and the texts that show
// it in the log without its secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bounds on what the gateway may set: the adapter MTU it may lower ours to, and how many of
// its DNS servers are used.
inline constexpr int kMinCstpMtu = 576;
inline constexpr int kMaxCstpMtu = 9000;
inline constexpr size_t kMaxCstpDnsServers = 3;

struct CstpResponse {
  std::string statusLine;
  std::string clientAddress;
  std::string netmask = "255.255.255.255";
  uint32_t prefixLen = 32;
  std::vector<std::string> dnsServers;
  int mtu = 0;  // X-CSTP-MTU, 0 when absent
  int dtlsPort = 0;
  int cstpDpd = 0;  // X-CSTP-DPD seconds, 0 when absent
  int dtlsDpd = 0;  // X-DTLS-DPD seconds, 0 when absent
  std::string dtlsCipherSuite;
  bool dtlsCipherIsDtls12 = false;
  std::vector<uint8_t> dtlsAppId;
  std::vector<uint8_t> dtlsSessionId;
  std::string headerLog;  // " | name=value" parts, values redacted
  int headerCount = 0;
};

// Splits at the first blank line: true with the block before it and the bytes after it.
bool SplitCstpHeaderBlock(const std::string& buf, std::string* block, std::string* leftover);
// The block's first line, CR cut.
std::string CstpStatusLine(const std::string& block);
bool CstpStatusAccepted(const std::string& statusLine);
CstpResponse ParseCstpHeaderBlock(const std::string& block);

std::string RedactHeaderValue(const std::string& name, const std::string& value);
// Empty when the text is not an even number of hex digits (blanks, TAB, CR, LF ignored).
std::vector<uint8_t> HexDecode(const std::string& text);
// Leading one bits of a dotted netmask; 32 when it is not an IPv4 address.
uint32_t NetmaskPrefix(const std::string& netmask);
// "10.8.0.*" for 10.8.0.21: everything up to the last dot, then "*".
std::string MaskLastOctet(const std::string& address);
