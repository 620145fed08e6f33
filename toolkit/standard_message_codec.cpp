/*
 * Turns values into tagged bytes and back. Encoding is one recursive walk that appends to a
 * caller's buffer. Decoding runs through a Reader, which moves a position over the input and stops
 * at the first fault, with a text naming the byte where the faulty item began.
 * StandardMessageCodec's ReadValue wraps a Reader for one value at an offset, so that several can
 * be read in a row, and DecodeMessage adds the demand that nothing follows. The codec object holds
 * no state.
 */
#include <cstring>
#include <string_view>

#include "toolkit/standard_codec.h"

namespace toolkit {
namespace {

// These numbers are the wire format: changing one makes bytes from an earlier encoder unreadable.
enum Tag : uint8_t {
  kNull = 0x00,
  kFalse = 0x01,
  kTrue = 0x02,
  kInt32 = 0x03,
  kInt64 = 0x04,
  kDouble = 0x05,
  kString = 0x06,
  kBytes = 0x07,
  kList = 0x08,
  kMap = 0x09,
};

void WriteSize(size_t n, std::vector<uint8_t>* out) {
  // Sizes beyond 32 bits cannot be read back; no in-process value gets near that.
  uint32_t v = static_cast<uint32_t>(n);
  // Seven bits a byte, low group first, with the high bit saying that more follow: 300 goes out as
  // AC 02. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

template <typename T>
void WriteFixed(T v, std::vector<uint8_t>* out) {
  // Copying the bit pattern, not converting the number, keeps a double exact, NaNs included. T may
  // be at most 8 bytes wide. The int32 -2 goes out as FE FF FF FF.
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof v);
  for (size_t i = 0; i < sizeof v; ++i) out->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void WriteBytes(const void* p, size_t n, std::vector<uint8_t>* out) {
  WriteSize(n, out);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out->insert(out->end(), b, b + n);
}

void Write(const EncodableValue& value, std::vector<uint8_t>* out) {
  if (value.IsNull()) {
    out->push_back(kNull);
  } else if (const bool* b = std::get_if<bool>(&value)) {
    out->push_back(*b ? kTrue : kFalse);
  } else if (const int32_t* i = std::get_if<int32_t>(&value)) {
    out->push_back(kInt32);
    WriteFixed(*i, out);
  } else if (const int64_t* l = std::get_if<int64_t>(&value)) {
    out->push_back(kInt64);
    WriteFixed(*l, out);
  } else if (const double* d = std::get_if<double>(&value)) {
    out->push_back(kDouble);
    WriteFixed(*d, out);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    out->push_back(kString);
    WriteBytes(s->data(), s->size(), out);
  } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    out->push_back(kBytes);
    WriteBytes(bytes->data(), bytes->size(), out);
  } else if (const EncodableList* list = std::get_if<EncodableList>(&value)) {
    out->push_back(kList);
    WriteSize(list->size(), out);
    for (const EncodableValue& item : *list) Write(item, out);
  } else if (const EncodableMap* map = std::get_if<EncodableMap>(&value)) {
    out->push_back(kMap);
    WriteSize(map->size(), out);
    for (const auto& [key, item] : *map) {
      // A key has no tag, since it can only be a string; the reader relies on this and reads a
      // size at once.
      WriteBytes(key.data(), key.size(), out);
      Write(item, out);
    }
  }
}

// Reads from a bounded buffer; every read checks the bytes left first.
class Reader {
 public:
  // The offset must not exceed the size, or left() would wrap around to a huge number. The error
  // pointer may be null.
  Reader(const uint8_t* data, size_t size, size_t offset, std::string* error)
      : data_(data), size_(size), pos_(offset), error_(error) {}

  size_t pos() const { return pos_; }
  size_t left() const { return size_ - pos_; }

  // Returns false so that callers can fail in one statement. It reports start_, not the current
  // position: the input 03 01 gives "truncated input: 4-byte number at byte 0", where the tag
  // stood.
  bool Fail(const std::string& what) {
    if (error_) *error_ = what + " at byte " + std::to_string(start_);
    return false;
  }

  // The depth is the number of lists and maps around this value, 0 at the top. The output is
  // assigned only once the value has been read in full, so a failure leaves it as it was.
  bool ReadValue(EncodableValue* out, int depth) {
    start_ = pos_;
    if (left() < 1) return Fail("truncated input: value expected");
    const uint8_t tag = data_[pos_++];
    switch (tag) {
      case kNull:
        *out = EncodableValue();
        return true;
      case kFalse:
      case kTrue:
        *out = EncodableValue(tag == kTrue);
        return true;
      case kInt32: {
        uint64_t bits = 0;
        if (!ReadFixed(4, &bits)) return false;
        *out = EncodableValue(static_cast<int32_t>(static_cast<uint32_t>(bits)));
        return true;
      }
      case kInt64: {
        uint64_t bits = 0;
        if (!ReadFixed(8, &bits)) return false;
        *out = EncodableValue(static_cast<int64_t>(bits));
        return true;
      }
      case kDouble: {
        uint64_t bits = 0;
        if (!ReadFixed(8, &bits)) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        *out = EncodableValue(d);
        return true;
      }
      case kString: {
        // The view points into the input buffer; the value gets its own copy.
        std::string_view s;
        if (!ReadSized("string", &s)) return false;
        *out = EncodableValue(std::string(s));
        return true;
      }
      case kBytes: {
        std::string_view s;
        if (!ReadSized("byte list", &s)) return false;
        *out = EncodableValue(std::vector<uint8_t>(s.begin(), s.end()));
        return true;
      }
      case kList:
        return ReadList(out, depth);
      case kMap:
        return ReadMap(out, depth);
      default:
        return Fail("unknown type tag " + std::to_string(tag));
    }
  }

 private:
  bool ReadFixed(size_t n, uint64_t* bits) {
    if (left() < n) return Fail("truncated input: " + std::to_string(n) + "-byte number");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    *bits = v;
    return true;
  }

  // Five groups hold 35 bits, so the sum is kept in 64 bits and checked against 32 at the end: FF
  // FF FF FF 0F is the largest size accepted, and a last byte of 10 is one too many.
  bool ReadSize(const char* what, uint32_t* n) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (left() < 1) return Fail(std::string("truncated input: ") + what + " size");
      const uint8_t b = data_[pos_++];
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        // A last group of zero adds nothing, so 80 00 would be a second spelling of 0; the single
        // byte 00 is fine.
        if (b == 0 && i > 0) return Fail(std::string(what) + " size not in shortest form");
        if (v > UINT32_MAX) return Fail(std::string(what) + " size too large");
        *n = static_cast<uint32_t>(v);
        return true;
      }
    }
    return Fail(std::string(what) + " size longer than 5 bytes");
  }

  bool ReadSized(const char* what, std::string_view* out) {
    uint32_t n;
    if (!ReadSize(what, &n)) return false;
    // Compares with the bytes left instead of adding to the position, which cannot overflow.
    if (n > left()) {
      return Fail(std::string(what) + " of " + std::to_string(n) + " bytes with only " +
                  std::to_string(left()) + " left");
    }
    *out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

  bool ReadCount(const char* what, size_t min_item_size, uint32_t* n, int depth) {
    // The outermost list has depth 0, so 64 levels pass and the 65th fails, even when empty. This
    // also bounds the recursion.
    if (depth >= StandardMessageCodec::kMaxDepth) {
      return Fail("nesting deeper than " + std::to_string(StandardMessageCodec::kMaxDepth));
    }
    if (!ReadSize(what, n)) return false;
    // Each item takes at least min_item_size bytes, so a count the input cannot hold is a lie.
    if (*n > left() / min_item_size) {
      return Fail(std::string(what) + " of " + std::to_string(*n) + " items with only " +
                  std::to_string(left()) + " bytes left");
    }
    return true;
  }

  bool ReadList(EncodableValue* out, int depth) {
    uint32_t n;
    // The smallest item is a bare tag, one byte.
    if (!ReadCount("list", 1, &n, depth)) return false;
    EncodableList list;
    // Memory is claimed before any item is read; ReadCount has already held the count to the bytes
    // left.
    list.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      list.emplace_back();
      if (!ReadValue(&list.back(), depth + 1)) return false;
    }
    *out = EncodableValue(std::move(list));
    return true;
  }

  bool ReadMap(EncodableValue* out, int depth) {
    uint32_t n;
    // The smallest entry is two bytes: the size of an empty key and a bare tag. With 5 bytes left,
    // a count of 3 is refused.
    if (!ReadCount("map", 2, &n, depth)) return false;
    EncodableMap map;
    for (uint32_t i = 0; i < n; ++i) {
      // From here an error names this key's position, not that of the map.
      start_ = pos_;
      std::string_view key;
      if (!ReadSized("map key", &key)) return false;
      const size_t key_start = start_;
      // Puts a null value in place, which the read below fills. For a key already there it changes
      // nothing and reports so.
      auto [it, inserted] = map.try_emplace(std::string(key));
      if (!inserted) {
        start_ = key_start;
        return Fail("repeated map key");
      }
      if (!ReadValue(&it->second, depth + 1)) return false;
    }
    *out = EncodableValue(std::move(map));
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  size_t start_ = 0;  // where the item being read began, for error texts
  std::string* error_;
};

}  // namespace

const StandardMessageCodec& StandardMessageCodec::GetInstance() {
  static const StandardMessageCodec codec;
  return codec;
}

std::vector<uint8_t> StandardMessageCodec::EncodeMessage(const EncodableValue& value) const {
  std::vector<uint8_t> out;
  Write(value, &out);
  return out;
}

void StandardMessageCodec::WriteValue(const EncodableValue& value,
                                      std::vector<uint8_t>* out) const {
  Write(value, out);
}

bool StandardMessageCodec::ReadValue(const uint8_t* data, size_t size, size_t* offset,
                                     EncodableValue* out, std::string* error) const {
  // A null pointer is accepted with size 0; like an offset at the very end, it then fails in the
  // reader as truncated.
  if (*offset > size || (data == nullptr && size != 0)) {
    if (error) *error = "read outside the input";
    return false;
  }
  Reader reader(data, size, *offset, error);
  // On failure the caller's offset stays where it was.
  if (!reader.ReadValue(out, 0)) return false;
  *offset = reader.pos();
  return true;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessage(const uint8_t* data,
                                                                    size_t size,
                                                                    std::string* error) const {
  auto value = std::make_unique<EncodableValue>();
  size_t offset = 0;
  if (!ReadValue(data, size, &offset, value.get(), error)) return nullptr;
  // The bytes 00 00 hold a complete null and one byte more, so they are refused with the offset 1.
  if (offset != size) {
    if (error) {
      *error = std::to_string(size - offset) + " trailing bytes after the value at byte " +
               std::to_string(offset);
    }
    return nullptr;
  }
  return value;
}

}  // namespace toolkit
