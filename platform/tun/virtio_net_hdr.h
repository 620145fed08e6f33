// The kernel's <linux/virtio_net.h> for C++: one of its control structures has a field named
// `class`, which is renamed while the header is read.
#pragma once

#define class class_
#include <linux/virtio_net.h>
#undef class

static_assert(sizeof(virtio_net_hdr) == 10, "the tun device's default virtio header");
