/*
 * Converts 32-byte keys to and from Base64 text.
 */
#include "host/wireguard/wg_keys.h"

#include <cstring>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/wipe.h"

bool DecodeKeyBase64(const std::string& text, WgKey* key, std::string* err) {
  std::vector<uint8_t> bytes;
  bool ok = platform::crypto::Base64Decode(text, &bytes) && bytes.size() == key->size();
  if (ok) std::memcpy(key->data(), bytes.data(), key->size());
  // The wipe runs on failure too, since a text of the wrong length may still have held key bytes.
  platform::crypto::WipeSecret(bytes);
  if (!ok && err) *err = "WireGuard 密钥 Base64 解码失败（需要 32 字节 / 44 字符）";
  return ok;
}

bool EncodeKeyBase64(const WgKey& key, std::string* text) {
  *text = platform::crypto::Base64Encode(key);
  // 32 bytes make 11 groups of 4 characters, padding included, hence 44.
  return text->size() == 44;
}
