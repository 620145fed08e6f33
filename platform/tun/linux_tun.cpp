// /dev/net/tun behind the adapter seam: one fd per adapter, link up and MTU by ioctl; with
// offloads the packets go through a VnetQueue, else one read or write per packet.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/tun/tun.h"
#include "platform/tun/vnet_queue.h"

namespace platform::tun {

// Owns the tun descriptor: CloseAdapter closes it and deletes the struct. A session holds only a
// bare pointer to its adapter, so it must be ended before the adapter is closed.
struct Adapter {
  int fd = -1;
  std::string name;
  unsigned ifindex = 0;
  bool vnet = false;  // packets carry a virtio header
};

namespace {

// Borrows the adapter's descriptor and never closes it. A failure comes back as -errno, so the
// queue can tell -EINVAL from a full device.
class FdDevice : public VnetDevice {
 public:
  explicit FdDevice(int fd) : fd_(fd) {}
  long Read(uint8_t* buf, size_t len) override {
    const long n = ::read(fd_, buf, len);
    return n < 0 ? -errno : n;
  }
  long Write(const iovec* pieces, int count) override {
    // One writev is one packet to the tun device, so the header and its pieces must go in a single
    // call.
    const long n = ::writev(fd_, pieces, count);
    return n < 0 ? -errno : n;
  }

 private:
  int fd_;
};

}  // namespace

struct Session {
  Adapter* adapter = nullptr;
  std::vector<uint8_t> rx, tx;
  uint32_t txSize = 0;
  // The queue keeps a reference to the device, so the device is declared first: members are
  // destroyed in reverse order. Both stay null for a plain adapter, which uses rx and tx instead.
  std::unique_ptr<FdDevice> device;
  std::unique_ptr<VnetQueue> queue;
};

namespace {

constexpr const char* kDevice = "/dev/net/tun";
// Checksums and TCP segmentation for IPv4: the tunnel routes nothing else.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4;

// The socket is only a handle for the interface ioctls. An mtu of 0 or less leaves the MTU as it
// is, which is how EndSession takes the link down without touching it.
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
  // ifr_mtu and ifr_flags share a union, so the flags are read after the MTU is set. Reading them
  // first also keeps the other flags when IFF_UP changes.
  if (ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  } else {
    ok = false;
  }
  ::close(s);
  return ok;
}

int DeviceMtu(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int mtu = ::ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
  ::close(s);
  return mtu;
}

// The device's fd and its name as the kernel gave it, or -1 and which step refused.
int OpenDevice(const std::string& name, bool vnet, std::string* given, std::string* why) {
  // O_NONBLOCK makes an idle device answer EAGAIN, which ReceivePacket turns into null instead of
  // blocking.
  int fd = ::open(kDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const char* step = nullptr;
  int size = sizeof(virtio_net_hdr);
  // The chain stops at the first refusal, so errno still belongs to the named step when the
  // message is built, before the close can change it.
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    step = "TUNSETIFF";
  } else if (vnet && ::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
    step = "TUNSETVNETHDRSZ";
  } else if (vnet && ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(kOffloads)) != 0) {
    step = "TUNSETOFFLOAD";
  }
  if (!step) {
    *given = ifr.ifr_name;
    return fd;
  }
  *why = std::string(step) + ": " + std::strerror(errno);
  ::close(fd);
  return -1;
}

Adapter* Attach(const std::string& name, const LinuxOptions& options) {
  // IFNAMSIZ counts the terminating zero, so with its value of 16 the longest name is 15
  // characters.
  if (name.empty() || name.size() >= IFNAMSIZ) return nullptr;
  std::string given, why;
  bool vnet = options.offloads;
  int fd = OpenDevice(name, vnet, &given, &why);
  // The refused descriptor is already closed, so the same name can be asked for again without
  // offloads. A successful second try leaves why untouched, so the log gives the first refusal.
  if (fd < 0 && vnet) {
    vnet = false;
    fd = OpenDevice(name, false, &given, &why);
    if (fd >= 0 && options.log)
      options.log("tun " + given + ": offloads refused (" + why + "); plain device");
  } else if (fd >= 0 && vnet && options.log) {
    options.log("tun " + given + ": offloads on (checksum, TCP segmentation)");
  }
  if (fd < 0) return nullptr;
  auto* a = new Adapter;
  a->fd = fd;
  a->name = given;
  a->ifindex = if_nametoindex(a->name.c_str());
  a->vnet = vnet;
  return a;
}

class LinuxDriver : public Driver {
 public:
  explicit LinuxDriver(LinuxOptions options) : options_(std::move(options)) {}

  bool Load() override {
    int fd = ::open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  Adapter* CreateAdapter(const std::string& name, const std::string&) override {
    return Attach(name, options_);
  }

  void CloseAdapter(Adapter* a) override {
    if (!a) return;
    if (a->fd >= 0) ::close(a->fd);
    delete a;
  }

  // A tun device only outlives its fd when it was made persistent; attach to such a one.
  Adapter* OpenAdapter(const std::string& name) override {
    // TUNSETIFF creates an interface that does not exist, so the name is looked up first to keep
    // this an open and not a create.
    if (name.empty() || if_nametoindex(name.c_str()) == 0) return nullptr;
    return Attach(name, options_);
  }

  uint64_t GetAdapterLuid(Adapter* a) override { return a ? a->ifindex : 0; }

  Session* StartSession(Adapter* a, uint32_t, int mtu) override {
    if (!a || !SetLink(a->name, true, mtu)) return nullptr;
    auto* s = new Session;
    s->adapter = a;
    if (a->vnet) {
      s->device = std::make_unique<FdDevice>(a->fd);
      // Without a given MTU the frames are cut to the one the device has now; if that cannot be
      // read either, the 0 makes the queue fall back to 1500.
      s->queue = std::make_unique<VnetQueue>(*s->device, mtu > 0 ? mtu : DeviceMtu(a->name),
                                             options_.log);
    } else {
      // Larger than the longest IPv4 packet (65535 bytes), so one read takes a whole packet.
      s->rx.resize(65536);
      s->tx.resize(65536);
    }
    return s;
  }

  void EndSession(Session* s) override {
    if (!s) return;
    SetLink(s->adapter->name, false, 0);
    delete s;
  }

  const uint8_t* ReceivePacket(Session* s, uint32_t* size) override {
    if (s->queue) return s->queue->Receive(size);
    long n = ::read(s->adapter->fd, s->rx.data(), s->rx.size());
    if (n <= 0) return nullptr;
    *size = static_cast<uint32_t>(n);
    return s->rx.data();
  }

  void ReleaseReceivePacket(Session*, const uint8_t*) override {}

  // A session has one send slot: a second call before SendPacket reuses the same buffer and
  // replaces the size.
  uint8_t* AllocateSendPacket(Session* s, uint32_t size) override {
    if (s->queue) return s->queue->Allocate(size);
    if (size > s->tx.size()) return nullptr;
    s->txSize = size;
    return s->tx.data();
  }

  void SendPacket(Session* s, const uint8_t* packet) override {
    if (s->queue) return s->queue->Send(packet);
    // A full queue (EAGAIN) drops the packet, as a full ring would.
    long n = ::write(s->adapter->fd, s->tx.data(), s->txSize);
    (void)n;
  }

  void BeginSendBatch(Session* s) override {
    if (s && s->queue) s->queue->BeginBatch();
  }
  void EndSendBatch(Session* s) override {
    if (s && s->queue) s->queue->EndBatch();
  }

  int GetReadWaitEvent(Session* s) override { return s ? s->adapter->fd : -1; }

 private:
  LinuxOptions options_;
};

}  // namespace

std::shared_ptr<Driver> MakeLinuxDriver(LinuxOptions options) {
  return std::make_shared<LinuxDriver>(std::move(options));
}

}  // namespace platform::tun
