// The text of a system error in the WireGuard tunnel's messages: "0x", the Windows-compatible
// code in lower-case hexadecimal, then one blank and the system's message when it has one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sys_error.h"

// The message is that of the errno behind the code (the first errno that maps to it).
std::string FormatSysError(uint32_t code);
// The message is the error's own errno text.
std::string FormatSysError(const platform::SysError& error);
