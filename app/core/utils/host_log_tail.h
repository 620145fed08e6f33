// The tail of the host's vpn_debug.log for the log report: the last 524,288 bytes as UTF-8, the
// partial first line dropped, at most the last 200 lines. The host writes it from its own threads,
// so the last line read may be incomplete. When the host has just turned the file and the live one
// is short, the bytes before it come from the end of vpn_debug.log.1, so the report shows as much
// as it would of a file that was never turned.
#pragma once

#include <QString>

namespace host_log_tail {

constexpr qint64 kMaxBytes = 524288;
constexpr int kMaxLines = 200;

// vpn_debug.log in the folder of the running executable; empty when that is unknown.
QString vpnDebugLogPath();

// The tail of the file at path (and of path + ".1" before it); empty when path is missing or
// cannot be read.
QString read(const QString& path);

}  // namespace host_log_tail
