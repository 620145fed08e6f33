// The SSL tunnel's adapter as a double: one adapter whose index is the fake route layer's link
// "DravikSSL", every call written into a journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tun/tun.h"

using Journal = std::vector<std::string>;

// Only creating and closing the adapter and starting and ending a session are journaled; no
// packets pass through. The journal belongs to the caller and must outlive this object, and
// sharing it with other fakes puts all their calls in one order.
class FakeTun : public platform::tun::Driver {
 public:
  FakeTun(Journal& j, uint32_t index) : j_(j), index_(index) {}
  bool Load() override { return true; }
  platform::tun::Adapter* CreateAdapter(const std::string& name, const std::string&) override {
    j_.push_back("create " + name);
    // The addresses of two members serve as handles; they differ from null, which callers can take
    // as success, and are never dereferenced here.
    return reinterpret_cast<platform::tun::Adapter*>(&adapter_);
  }
  void CloseAdapter(platform::tun::Adapter*) override { j_.push_back("close adapter"); }
  platform::tun::Adapter* OpenAdapter(const std::string&) override { return nullptr; }
  // The LUID is simply the index, so a route layer fake can find the link by the same number.
  uint64_t GetAdapterLuid(platform::tun::Adapter*) override { return index_; }
  platform::tun::Session* StartSession(platform::tun::Adapter*, uint32_t, int mtu) override {
    j_.push_back("start session mtu=" + std::to_string(mtu));
    return reinterpret_cast<platform::tun::Session*>(&session_);
  }
  void EndSession(platform::tun::Session*) override { j_.push_back("end session"); }
  const uint8_t* ReceivePacket(platform::tun::Session*, uint32_t*) override { return nullptr; }
  void ReleaseReceivePacket(platform::tun::Session*, const uint8_t*) override {}
  uint8_t* AllocateSendPacket(platform::tun::Session*, uint32_t) override { return nullptr; }
  void SendPacket(platform::tun::Session*, const uint8_t*) override {}
  int GetReadWaitEvent(platform::tun::Session*) override { return -1; }

 private:
  Journal& j_;
  uint32_t index_;
  int adapter_ = 0, session_ = 0;
};
