// Files the elevated host keeps beside its executable, opened so that nobody else can steer
// them: a link planted at the name is never followed, a file is trusted only when it is a
// regular file others cannot write (and, when we are root, root's own), and a file is
// replaced by writing a fresh temporary one (created exclusively) and renaming it over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::paths {

// Writes all of `data` to `fd`, going on after EINTR and short writes. False with errno set
// when the descriptor takes no more.
bool WriteAll(int fd, std::string_view data);

// A regular file that others cannot write; owned by root when we run as root.
bool TrustedFileStat(const struct stat& st);

// The whole file into `out` (at most `limit` bytes). True with `*exists` false when there is
// none. False with `*errnum` set when it cannot be read or is not trusted (ELOOP for a link,
// EPERM for a file not ours, EFBIG when too long).
bool ReadTrustedFile(const std::string& path, std::string* out, bool* exists, int* errnum,
                     size_t limit = 1 << 20);

// Replaces `path` with `content`: path + ".tmp" is created with O_EXCL|O_NOFOLLOW (a leftover
// there is removed first, never opened), flushed and renamed over `path`. False with *errnum.
bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode, int* errnum);

// Opens `path` for appending, creating it with `mode` and narrowing an existing file's wider
// mode to it; never through a link, and only a trusted file. -1 with *errnum.
int OpenTrustedAppend(const std::string& path, mode_t mode, int* errnum);

// True when the name exists as a trusted file (a link or a foreign file counts as absent).
bool TrustedFileExists(const std::string& path);

}  // namespace platform::paths
