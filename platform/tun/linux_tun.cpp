// /dev/net/tun behind the adapter seam: one fd per adapter, link up and MTU by ioctl.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/tun/tun.h"

namespace platform::tun {

struct Adapter {
  int fd = -1;
  std::string name;
  unsigned ifindex = 0;
};

struct Session {
  Adapter* adapter = nullptr;
  std::vector<uint8_t> rx = std::vector<uint8_t>(65536);
  std::vector<uint8_t> tx = std::vector<uint8_t>(65536);
  uint32_t txSize = 0;
};

namespace {

constexpr const char* kDevice = "/dev/net/tun";

bool SetLink(const std::string& name, bool up, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = true;
  if (mtu > 0) {
    ifr.ifr_mtu = mtu;
    ok = ::ioctl(s, SIOCSIFMTU, &ifr) == 0;
  }
  if (ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  } else {
    ok = false;
  }
  ::close(s);
  return ok;
}

Adapter* Attach(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return nullptr;
  int fd = ::open(kDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto* a = new Adapter;
  a->fd = fd;
  a->name = ifr.ifr_name;
  a->ifindex = if_nametoindex(a->name.c_str());
  return a;
}

class LinuxDriver : public Driver {
 public:
  bool Load() override {
    int fd = ::open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  Adapter* CreateAdapter(const std::string& name, const std::string&) override {
    return Attach(name);
  }

  void CloseAdapter(Adapter* a) override {
    if (!a) return;
    if (a->fd >= 0) ::close(a->fd);
    delete a;
  }

  // A tun device only outlives its fd when it was made persistent; attach to such a one.
  Adapter* OpenAdapter(const std::string& name) override {
    if (name.empty() || if_nametoindex(name.c_str()) == 0) return nullptr;
    return Attach(name);
  }

  uint64_t GetAdapterLuid(Adapter* a) override { return a ? a->ifindex : 0; }

  Session* StartSession(Adapter* a, uint32_t, int mtu) override {
    if (!a || !SetLink(a->name, true, mtu)) return nullptr;
    auto* s = new Session;
    s->adapter = a;
    return s;
  }

  void EndSession(Session* s) override {
    if (!s) return;
    SetLink(s->adapter->name, false, 0);
    delete s;
  }

  const uint8_t* ReceivePacket(Session* s, uint32_t* size) override {
    long n = ::read(s->adapter->fd, s->rx.data(), s->rx.size());
    if (n <= 0) return nullptr;
    *size = static_cast<uint32_t>(n);
    return s->rx.data();
  }

  void ReleaseReceivePacket(Session*, const uint8_t*) override {}

  uint8_t* AllocateSendPacket(Session* s, uint32_t size) override {
    if (size > s->tx.size()) return nullptr;
    s->txSize = size;
    return s->tx.data();
  }

  void SendPacket(Session* s, const uint8_t*) override {
    // A full queue (EAGAIN) drops the packet, as a full ring would.
    long n = ::write(s->adapter->fd, s->tx.data(), s->txSize);
    (void)n;
  }

  int GetReadWaitEvent(Session* s) override { return s ? s->adapter->fd : -1; }
};

}  // namespace

std::shared_ptr<Driver> MakeLinuxDriver() { return std::make_shared<LinuxDriver>(); }

}  // namespace platform::tun
