// The trust store of the browser engine in a test process: QtWebEngine verifies certificates
// with NSS and its user database in $HOME/.pki/nssdb, not with /etc/ssl/certs. This makes a
// fresh HOME whose database trusts one test CA, before the engine starts.
#pragma once

#include <string>

// Sets HOME to a new folder (*home, for the test to remove) whose NSS database trusts caPem for
// servers. False with the reason.
bool TrustCaForBrowserEngine(const std::string& caPem, std::string* home, std::string* whyNot);

// Makes home/.pki/nssdb, the database of an engine whose HOME that is, trust caPem for servers.
// False with the reason.
bool TrustCaInHome(const std::string& caPem, const std::string& home, std::string* whyNot);
