#include "host/ssl/dtls_log.h"

#include <cstdio>

// Until the host debug log is in the tree the lines go to stderr.
void DtlsLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
