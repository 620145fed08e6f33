/*
 * Exercises the legacy DTLS client, which is handed a master secret and session id and gets its
 * channel by resuming that session. An OpenSSL peer plays the gateway: one setup plants the
 * matching session in its cache, the other leaves the id unknown so that a full handshake runs.
 * The remaining cases cover arguments refused early, cipher names, context options, timeouts
 * against a silent socket, and cancellation, the last for the PSK client too.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/ssl/dtls/dtls_legacy_client.h"
#include "host/ssl/dtls/dtls_psk_client.h"
#include "openssl_peer.h"

namespace {

// Client and planted server session share this value. Its 48 bytes are the fixed size of a TLS
// master secret.
const std::vector<uint8_t> kMaster(48, 0x6D);
const std::vector<uint8_t> kSessionId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A throwaway RSA certificate, so that the peer can also run a full handshake.
void AddCertificate(SSL_CTX* ctx) {
  // AES128-GCM-SHA256 uses RSA key exchange, so the peer needs an RSA key to complete a full
  // handshake.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("gw"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed. Signing comes last because the
  // signature covers the fields set above.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context keeps its own references to certificate and key, so these calls release only the
  // local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The gateway side of the CONNECT exchange: it knows our master secret under its session id.
void ResumingServer(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256");
  AddCertificate(ctx);
  // A session built by hand instead of by a handshake. To be resumable it needs version, master
  // secret, id, id context, cipher and a lifetime that has not run out.
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION);
  SSL_SESSION_set1_master_key(s, kMaster.data(), kMaster.size());
  SSL_SESSION_set1_id(s, kSessionId.data(), kSessionId.size());
  // OpenSSL resumes a session only if its id context equals that of the server connection, so this
  // value has to agree with the one the peer uses.
  SSL_SESSION_set1_id_context(s, reinterpret_cast<const uint8_t*>("t"), 1);
  // SSL_CIPHER_find needs an SSL object for the lookup. The cipher it returns belongs to OpenSSL's
  // static tables and stays valid after SSL_free.
  SSL* tmp = SSL_new(ctx);
  SSL_SESSION_set_cipher(s, SSL_CIPHER_find(tmp, reinterpret_cast<const uint8_t*>("\x00\x9c")));
  SSL_free(tmp);
  SSL_SESSION_set_time(s, time(nullptr));
  SSL_SESSION_set_timeout(s, 3600);
  // The cache takes its own reference, so the session lives on after the free below.
  SSL_CTX_add_session(ctx, s);
  SSL_SESSION_free(s);
}

// Same version and suite as the resuming server but with no planted session: the client's session
// id is unknown here, and the server goes on to a full handshake.
void FullHandshakeServer(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256");
  AddCertificate(ctx);
}

}  // namespace

TEST(DtlsLegacyClientTest, RefusesMissingMaterialBeforeAnySocket) {
  // Each is one byte off its limit: the master must be exactly 48 bytes, the session id at most
  // 32.
  std::vector<uint8_t> m47(47), id33(33);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* master;
    const std::vector<uint8_t>* id;
    std::string cipher;
    const char* err;
  } cases[] = {
      {"47-byte master", &m47, &kSessionId, "AES128-SHA",
       "DTLS legacy: master_secret must be 48 bytes"},
      {"33-byte session id", &kMaster, &id33, "AES128-SHA",
       "DTLS legacy: session_id missing or too long"},
      {"empty cipher", &kMaster, &kSessionId, "", "DTLS legacy: empty cipher"},
  };
  for (const Case& c : cases) {
    DtlsLegacyClient client;
    std::string err;
    EXPECT_FALSE(client.Connect("127.0.0.1", 9, c.master->data(), c.master->size(),
                                c.id->data(), c.id->size(), c.cipher, false, "", &err))
        << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
  // A valid pointer with length 0 is refused like an id that is too long, and with the same text.
  DtlsLegacyClient client;
  std::string err;
  EXPECT_FALSE(client.Connect("127.0.0.1", 9, kMaster.data(), 48, kSessionId.data(), 0,
                              "AES128-SHA", false, "", &err));
  EXPECT_EQ(err, "DTLS legacy: session_id missing or too long");
}

TEST(DtlsLegacyClientTest, TripleDesIsRefusedBeforeAnythingIsSent) {
  for (const char* suite : {"DES-CBC3-SHA", "EDH-RSA-DES-CBC3-SHA"}) {
    DtlsLegacyClient client;
    std::string err;
    EXPECT_FALSE(client.Connect("127.0.0.1", 9, kMaster.data(), 48, kSessionId.data(),
                                kSessionId.size(), suite, false, "", &err));
    EXPECT_EQ(err, std::string("DTLS legacy: 3DES suite refused: ") + suite);
  }
}

TEST(DtlsLegacyClientTest, CipherNamesAndContextPerVersion) {
  EXPECT_EQ(DtlsLegacyClient::MapCipher("OC-DTLS1_2-AES256-GCM"), "AES256-GCM-SHA384");
  EXPECT_EQ(DtlsLegacyClient::MapCipher("OC-DTLS1_2-AES128-GCM"), "AES128-GCM-SHA256");
  EXPECT_EQ(DtlsLegacyClient::MapCipher("AES128-SHA"), "AES128-SHA");
  EXPECT_TRUE(DtlsLegacyClient::IsDtls12Cipher("OC-DTLS1_2-AES128-GCM"));
  EXPECT_FALSE(DtlsLegacyClient::IsDtls12Cipher("AES256-SHA"));

  struct Case {
    bool dtls12;
    int version;
    bool cisco;
    // -1 stands for OpenSSL's default level, which is read from the context before it is
    // configured; 0 means the level must have been lowered.
    int securityLevel;
  } cases[] = {{true, DTLS1_2_VERSION, false, -1}, {false, DTLS1_BAD_VER, true, 0}};
  for (const Case& c : cases) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    int defaultLevel = SSL_CTX_get_security_level(ctx);
    ASSERT_TRUE(DtlsLegacyClient::ConfigureContext(ctx, c.dtls12, nullptr));
    // Equal minimum and maximum pin the context to one version, so no other can be negotiated.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), c.version);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), c.version);
    uint64_t opts = SSL_CTX_get_options(ctx);
    // This option selects the pre-standard DTLS variant and must go only with DTLS1_BAD_VER.
    EXPECT_EQ((opts & SSL_OP_CISCO_ANYCONNECT) != 0, c.cisco);
    EXPECT_NE(opts & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
    EXPECT_NE(opts & SSL_OP_NO_EXTENDED_MASTER_SECRET, 0u);
    EXPECT_NE(opts & SSL_OP_NO_ENCRYPT_THEN_MAC, 0u);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), c.securityLevel < 0 ? defaultLevel : 0);
    SSL_CTX_free(ctx);
  }
  // The relaxed settings stay in the legacy context: a fresh one keeps OpenSSL's defaults.
  SSL_CTX* plain = SSL_CTX_new(DTLS_client_method());
  EXPECT_EQ(SSL_CTX_get_options(plain) & SSL_OP_LEGACY_SERVER_CONNECT, 0u);
  SSL_CTX_free(plain);
}

TEST(DtlsLegacyClientTest, ResumesThePresetSessionAndCarriesRecords) {
  // The peer accepts nothing below DTLS 1.2. Connect gets false after the cipher, so the version
  // has to be recognised from the cipher name.
  OpenSslDtlsPeer peer(ResumingServer);
  peer.Start();
  DtlsLegacyClient client;
  std::string err;
  // The DTLS 1.2 name from the old header still runs as DTLS 1.2.
  ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), kMaster.data(), kMaster.size(),
                             kSessionId.data(), kSessionId.size(), "OC-DTLS1_2-AES128-GCM", false,
                             "", &err))
      << err;
  EXPECT_TRUE(client.IsConnected());
  // Linux caps an ordinary SO_RCVBUF request at a system limit that may lie below
  // kDtlsSocketBuffer, so the size is checked only as root.
  if (::geteuid() == 0) {
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(client.WaitFd(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    EXPECT_GE(size, kDtlsSocketBuffer);
  }
  // The peer answers a record that begins with 0x03 by one that begins with 0x04 and keeps the
  // other bytes; the 7 at the end shows that they came back.
  const uint8_t dpd[4] = {0x03, 9, 8, 7};
  ASSERT_EQ(client.Write(dpd, 4), 4);
  uint8_t buf[65536];
  int n = 0;
  // Read returns 0 while nothing is waiting, so this polls for about two seconds at least before
  // giving up.
  for (int i = 0; i < 2000 && n == 0; ++i) {
    n = client.Read(buf, sizeof(buf));
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[3], 7);
  EXPECT_TRUE(peer.reused);
  client.Close();
  client.Close();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.Read(buf, sizeof(buf)), -1);
  EXPECT_EQ(client.Write(dpd, 4), -1);
}

TEST(DtlsLegacyClientTest, RefusesAFullHandshakeInsteadOfResumption) {
  OpenSslDtlsPeer peer(FullHandshakeServer);
  peer.Start();
  DtlsLegacyClient client;
  std::string err;
  // The handshake itself succeeds here, on freshly negotiated keys. Only the check for reuse tells
  // this peer from one that knows the master secret.
  EXPECT_FALSE(client.ConnectAttempt("127.0.0.1", peer.port(), kMaster.data(), kMaster.size(),
                                     kSessionId.data(), kSessionId.size(), "AES128-GCM-SHA256",
                                     true, "", 3000, &err));
  EXPECT_EQ(err,
            "DTLS legacy: handshake OK but session not reused (possible MITM or wrong "
            "master/session-id); refusing");
  EXPECT_FALSE(client.IsConnected());
  uint8_t b[4] = {};
  EXPECT_EQ(client.Write(b, 4), -1);
}

TEST(DtlsLegacyClientTest, FailuresAtCipherAndSilentGateway) {
  // Only the start of the text is compared, since what follows is OpenSSL's own error detail.
  struct Case {
    std::string cipher;
    std::string prefix;
  } cases[] = {
      {"NO-SUCH-CIPHER", "DTLS legacy: SSL_CTX_set_cipher_list(NO-SUCH-CIPHER) failed "},
      {"AES128-SHA", "DTLS legacy: handshake timeout after 200ms openssl="},
  };
  for (const Case& c : cases) {
    // A bound socket that never answers.
    OpenSslDtlsPeer silent([](SSL_CTX*) {});
    DtlsLegacyClient client;
    // Even three attempts of 200 ms end well within the 3 s limit below.
    client.SetAttemptTimeout(200);
    std::string err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect("127.0.0.1", silent.port(), kMaster.data(), kMaster.size(),
                                kSessionId.data(), kSessionId.size(), c.cipher, false, "", &err));
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// A disconnect during a handshake with a silent gateway ends it at once, for either client,
// instead of after up to three attempts of 12 s.
TEST(DtlsCancelTest, ACancelEndsAHandshakeInProgress) {
  // The socket is bound but never read. Without a bound port the kernel could answer with an ICMP
  // error, and the handshake would fail for that reason before the cancel.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind left the port at 0, so the kernel chose one; it has to be read back before the
  // clients can use it.
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  for (bool psk : {true, false}) {
    std::atomic<bool> cancel{false};
    std::thread later([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    std::string err;
    bool ok;
    if (psk) {
      DtlsPskClient client;
      client.SetCancelFlag(&cancel);
      const std::vector<uint8_t> key(32, 0x22);
      ok = client.Connect("127.0.0.1", port, key.data(), key.size(), nullptr, 0, "", &err);
    } else {
      DtlsLegacyClient client;
      client.SetCancelFlag(&cancel);
      ok = client.Connect("127.0.0.1", port, kMaster.data(), 48, kSessionId.data(),
                          kSessionId.size(), "AES128-SHA", true, "", &err);
    }
    // The thread writes to cancel by reference, so it must end before the flag goes out of scope.
    // The client is already gone by then.
    later.join();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2)) << psk;
  }
  ::close(silent);
}
