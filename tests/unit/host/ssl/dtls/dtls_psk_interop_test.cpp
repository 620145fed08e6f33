/*
 * Runs the PSK client against a real OpenSSL DTLS 1.2 server, so that both ends do not share the
 * same reading of the protocol. The server's callbacks hand out the key and note the session id
 * from the ClientHello in globals, which the tests then compare. Records make a round trip through
 * the peer's echo.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/ssl/dtls/dtls_psk_client.h"
#include "openssl_peer.h"

namespace {

// OpenSSL takes plain function pointers as callbacks, so the key and the observed session id live
// in globals.
std::vector<uint8_t> g_psk(32, 0x5C);
std::vector<uint8_t> g_sessionId;

unsigned int ServerPsk(SSL*, const char* identity, unsigned char* psk, unsigned int max) {
  // Returning 0 tells OpenSSL that there is no key for this identity, and the handshake fails.
  if (std::string(identity) != "psk" || max < g_psk.size()) return 0;
  std::memcpy(psk, g_psk.data(), g_psk.size());
  return static_cast<unsigned int>(g_psk.size());
}

int SeeHello(SSL* s, int*, void*) {
  const unsigned char* id = nullptr;
  size_t n = SSL_client_hello_get0_session_id(s, &id);
  // The id pointer refers to memory owned by the SSL object, so the bytes are copied for use after
  // the callback.
  g_sessionId.assign(id, id + n);
  return SSL_CLIENT_HELLO_SUCCESS;
}

void PskServer(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
  SSL_CTX_set_psk_server_callback(ctx, ServerPsk);
  SSL_CTX_set_client_hello_cb(ctx, SeeHello, nullptr);
}

// Waits for the peer's echo of one record.
int ReadEcho(DtlsPskClient& client, uint8_t* buf, size_t cap) {
  // 0 means nothing has arrived yet; data and errors both end the wait. After 2000 polls 0 is
  // returned, which the caller sees as a wrong size.
  for (int i = 0; i < 2000; ++i) {
    int n = client.Read(buf, cap);
    if (n != 0) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

}  // namespace

TEST(DtlsPskInteropTest, HandshakeAndRecordsWithOpenSslServer) {
  OpenSslDtlsPeer peer(PskServer);
  peer.Start();
  DtlsPskClient client;
  const std::vector<uint8_t> appId = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  std::string err;
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), g_psk.data(), g_psk.size(), appId.data(),
                             appId.size(), "", &err))
      << err;
  EXPECT_EQ(g_sessionId, appId);

  // A DPD-sized record and an MTU-sized one cross both ways.
  for (size_t size : {size_t{5}, size_t{1435}}) {
    std::vector<uint8_t> payload(size);
    // The peer turns a leading 0x03 into 0x04 and echoes the rest, so the first byte is compared
    // apart from the others.
    payload[0] = 0x03;
    for (size_t i = 1; i < size; ++i) payload[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(client.Write(payload.data(), payload.size()), static_cast<int32_t>(size));
    uint8_t buf[65536];
    int n = ReadEcho(client, buf, sizeof(buf));
    ASSERT_EQ(n, static_cast<int>(size));
    EXPECT_EQ(buf[0], 0x04);
    EXPECT_EQ(std::vector<uint8_t>(buf + 1, buf + n),
              std::vector<uint8_t>(payload.begin() + 1, payload.end()));
  }
  EXPECT_TRUE(peer.accepted);
  // The App-ID sits in the session id field but names no session of the server, so a full
  // handshake must have run.
  EXPECT_FALSE(peer.reused);
  client.Close();
}

TEST(DtlsPskInteropTest, ServerWithAnotherKeyNeverFinishes) {
  OpenSslDtlsPeer peer(PskServer);
  peer.Start();
  DtlsPskClient client;
  client.SetTiming(300, 1);
  std::vector<uint8_t> wrong(32, 0x11);
  std::string err;
  EXPECT_FALSE(client.Connect("127.0.0.1", peer.port(), wrong.data(), wrong.size(), nullptr, 0,
                              "", &err));
  // The peer serves one handshake: the first attempt waits for its Finished, the others for
  // a ServerHello that never comes.
  EXPECT_EQ(err, "handshake timeout waiting ServerHello");
  EXPECT_FALSE(peer.accepted);
}
