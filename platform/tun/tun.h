// The layer-3 adapter of the SSL tunnel: one operation per adapter entry point the tunnel uses,
// so the tunnel reads as its algorithm and tests can swap in a double. On Linux an adapter is a
// /dev/net/tun device (IFF_TUN, IFF_NO_PI); starting a session brings the link up. With
// offloads (IFF_VNET_HDR, checksum and TCP segmentation) one read brings many segments of a
// TCP stream, which the driver cuts into frames of at most the session's MTU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::tun {

struct Adapter;
struct Session;

class Driver {
 public:
  virtual ~Driver() = default;
  // True when adapters can be made at all (the device node is there and opens).
  virtual bool Load() = 0;
  virtual Adapter* CreateAdapter(const std::string& name, const std::string& tunnelType) = 0;
  virtual void CloseAdapter(Adapter* adapter) = 0;
  // An adapter of that name that this process may attach to, or null.
  virtual Adapter* OpenAdapter(const std::string& name) = 0;
  // Interface LUID: the interface index widened to 64 bits.
  virtual uint64_t GetAdapterLuid(Adapter* adapter) = 0;
  // Sets the MTU and brings the link up; null on failure.
  virtual Session* StartSession(Adapter* adapter, uint32_t capacity, int mtu) = 0;
  virtual void EndSession(Session* session) = 0;
  // Next packet from the system, or null when none is waiting. Valid until released. One
  // read of the device may give several: call again until null before waiting on the event.
  virtual const uint8_t* ReceivePacket(Session* session, uint32_t* size) = 0;
  virtual void ReleaseReceivePacket(Session* session, const uint8_t* packet) = 0;
  // A writable slot of size bytes, or null when the queue is full or the adapter is going.
  virtual uint8_t* AllocateSendPacket(Session* session, uint32_t size) = 0;
  virtual void SendPacket(Session* session, const uint8_t* packet) = 0;
  // The packets sent between these two may be written together (the frames of one TCP flow
  // as one offloaded packet), all of them by the end. Outside a batch each goes at once.
  virtual void BeginSendBatch(Session*) {}
  virtual void EndSendBatch(Session*) {}
  // A descriptor that polls readable when a packet is waiting; -1 when there is none.
  virtual int GetReadWaitEvent(Session* session) = 0;
};

struct LinuxOptions {
  // Offloads where the kernel grants them; false forces the plain device.
  bool offloads = true;
  // One line per adapter on how it was opened.
  std::function<void(const std::string&)> log;
};

std::shared_ptr<Driver> MakeLinuxDriver(LinuxOptions options = {});

}  // namespace platform::tun
