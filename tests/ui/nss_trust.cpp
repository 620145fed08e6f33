/*
 * Makes a browser engine in a test trust a test CA by writing it into the NSS user database under
 * a home folder. The PEM text is turned into DER first; then a forked child opens the database,
 * imports the certificate and marks it as trusted, and its exit code tells the parent whether that
 * worked. HOME has to be set before the engine starts.
 */
#include "nss_trust.h"

#include <cert.h>
#include <nss.h>
#include <pk11pub.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Returns an empty vector if the text holds no readable certificate; the caller treats that as a
// parse failure.
std::vector<unsigned char> PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<unsigned char> der;
  if (!cert) return der;
  const int length = i2d_X509(cert, nullptr);
  if (length > 0) {
    der.resize(static_cast<size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
  }
  X509_free(cert);
  return der;
}

// In a child process, so this process's NSS is untouched for the engine to start its own.
int ImportTrusted(const std::string& dbDir, std::vector<unsigned char> der) {
  // Each failing step has its own result, 2 to 7, which becomes the child's exit code and ends up
  // in whyNot.
  if (NSS_InitReadWrite(("sql:" + dbDir).c_str()) != SECSuccess) return 2;
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  if (!slot) return 3;
  if (PK11_NeedUserInit(slot)) PK11_InitPin(slot, nullptr, "");
  SECItem item{siBuffer, der.data(), static_cast<unsigned int>(der.size())};
  CERTCertificate* cert =
      CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE);
  if (!cert) return 4;
  if (PK11_ImportCert(slot, cert, CK_INVALID_HANDLE, "tobrelquin-test-ca", PR_FALSE) !=
      SECSuccess) {
    return 5;
  }
  CERTCertTrust trust;
  // The first of the three fields is for TLS servers, where C marks a trusted CA; the other two
  // stay empty.
  if (CERT_DecodeTrustString(&trust, "C,,") != SECSuccess ||
      CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert, &trust) != SECSuccess) {
    return 6;
  }
  CERT_DestroyCertificate(cert);
  PK11_FreeSlot(slot);
  return NSS_Shutdown() == SECSuccess ? 0 : 7;
}

}  // namespace

bool TrustCaForBrowserEngine(const std::string& caPem, std::string* homeOut,
                             std::string* whyNot) {
  char tmpl[] = "/tmp/tbq_webhome_XXXXXX";
  if (!mkdtemp(tmpl)) {
    *whyNot = "no temporary folder";
    return false;
  }
  const std::string home = tmpl;
  *homeOut = home;
  if (!TrustCaInHome(caPem, home, whyNot)) return false;
  // Only after a successful import, so a failure leaves the environment as it was.
  setenv("HOME", home.c_str(), 1);
  return true;
}

bool TrustCaInHome(const std::string& caPem, const std::string& home, std::string* whyNot) {
  const std::string db = home + "/.pki/nssdb";
  std::filesystem::create_directories(db);
  std::vector<unsigned char> der = PemToDer(caPem);
  if (der.empty()) {
    *whyNot = "CA certificate does not parse";
    return false;
  }
  const pid_t child = fork();
  // _exit skips the exit handlers and stream buffers that the child inherited from the parent.
  if (child == 0) _exit(ImportTrusted(db, std::move(der)));
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *whyNot = "NSS import failed (" + std::to_string(WEXITSTATUS(status)) + ")";
    return false;
  }
  return true;
}
