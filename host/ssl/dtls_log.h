// DTLS lines go to the host debug log.
#pragma once

#include <string>

void DtlsLog(const std::string& line);
