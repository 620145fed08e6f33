// X25519 (Curve25519 Diffie-Hellman) key pairs through OpenSSL.
#pragma once

#include <array>
#include <cstdint>

namespace platform::crypto {

using X25519Key = std::array<uint8_t, 32>;

// A fresh private key (clamped, as OpenSSL makes it) and its public key.
bool X25519GenerateKeyPair(X25519Key* private_key, X25519Key* public_key);

// The public key of a private key, as every X25519 implementation derives it.
bool X25519PublicFromPrivate(const X25519Key& private_key, X25519Key* public_key);

}  // namespace platform::crypto
