// Little-endian integers and counted strings inside the host's byte records.
//
// Every record of the host's files is a byte buffer; integers are read and written byte by byte
// through these helpers (least-significant byte first), and a CountedString[N] is a length byte
// followed by N character bytes. Readers never trust a length byte: a length beyond the field's
// capacity is cut to the capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline uint16_t GetU16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t GetI16Le(const uint8_t* p) { return static_cast<int16_t>(GetU16Le(p)); }
inline uint32_t GetU32Le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32Le(const uint8_t* p) { return static_cast<int32_t>(GetU32Le(p)); }

inline void PutU16Le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32Le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The text of the CountedString[capacity] at p (length byte first), cut to capacity.
inline std::string GetCounted(const uint8_t* p, size_t capacity) {
  size_t length = p[0] <= capacity ? p[0] : capacity;
  return std::string(reinterpret_cast<const char*>(p + 1), length);
}

// Stores text, cut to capacity, as the CountedString[capacity] at p. Bytes beyond the new
// length are left as they were, as the host's own string assignment leaves them.
inline void PutCounted(uint8_t* p, size_t capacity, std::string_view text) {
  size_t length = text.size() <= capacity ? text.size() : capacity;
  p[0] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) p[1 + i] = static_cast<uint8_t>(text[i]);
}

}  // namespace platform
