// Build setting: host-name suffixes of the service's own official API, asked of the domestic
// resolver only. Lower case, tried in order. Override with -DTBQ_OFFICIAL_API_HOSTS='"a","b"'.
#pragma once

#include <initializer_list>

#ifndef TBQ_OFFICIAL_API_HOSTS
#define TBQ_OFFICIAL_API_HOSTS "api.kestrova.com"
#endif

inline constexpr const char* kOfficialApiHosts[] = {TBQ_OFFICIAL_API_HOSTS};
