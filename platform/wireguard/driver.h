// The WireGuard driver: one operation per driver entry point the tunnel uses. An adapter is
// closed by destroying its object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sys_error.h"
#include "platform/wireguard/config.h"

namespace platform::wireguard {

class Adapter {
 public:
  // Closing ends the adapter: the interface goes away with it.
  virtual ~Adapter() = default;
  // The interface index widened to 64 bits.
  virtual uint64_t GetAdapterLuid() = 0;
  virtual void SetAdapterLogging(bool on) = 0;
  virtual SysError SetAdapterState(bool up) = 0;
  virtual SysError GetConfiguration(InterfaceStats* stats) = 0;
  virtual SysError SetConfiguration(const InterfaceConfig& config) = 0;
  // True once whatever serves the adapter has gone by itself (the adapter went with it).
  virtual bool Exited() { return false; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Checks that the driver can be used at all (installed, and safe to start).
  virtual bool Load(SysError* error) = 0;
  // An adapter of that name that already runs, or null.
  virtual std::unique_ptr<Adapter> OpenAdapter(const std::string& name, SysError* error) = 0;
  virtual std::unique_ptr<Adapter> CreateAdapter(const std::string& name,
                                                 const std::string& tunnel_type,
                                                 SysError* error) = 0;
};

}  // namespace platform::wireguard
