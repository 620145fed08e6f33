// The text of a resolv.conf that we write: a marker line naming who changed it, our
// nameservers, and the original's search/domain/options lines. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::dns {

// Owner text of the split redirection; adapter owners are "adapter " + name.
inline constexpr const char* kSplitOwner = "split-dns";

std::string AdapterOwner(const std::string& adapter);

// The owner named by the marker on the first line, or nothing when the text is not ours.
std::optional<std::string> ManagedOwner(const std::string& content);

// Our resolv.conf for `owner` with `servers` (already checked literals), keeping the
// search, domain and options lines of `original`.
std::string BuildManagedResolvConf(const std::string& owner,
                                   const std::vector<std::string>& servers,
                                   const std::string& original);

// The entries of `servers` that are IPv4 address literals, in order.
std::vector<std::string> Ipv4Literals(const std::vector<std::string>& servers);

// Adapter names end up in a comment line: letters, digits, '.', '_' and '-' only.
bool IsSafeAdapterName(const std::string& adapter);

}  // namespace platform::dns
