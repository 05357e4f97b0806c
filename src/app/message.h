#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane {

// The plain bytes that carry work between the processes of one job: values in the
// byte order of the machine (every rank of a job runs the same binary on the same
// kind of machine), vectors as a 64-bit count followed by their elements.

struct ByteWriter {
  std::string bytes;

  template <typename T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  template <typename T>
  void putVector(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    put<std::uint64_t>(values.size());
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  }
  void putString(std::string_view text) {
    put<std::uint64_t>(text.size());
    bytes.append(text);
  }
};

// Reads what a ByteWriter wrote, in the same order. Every read checks that the
// bytes are there and throws std::runtime_error when they are not: a message cut
// short is a fault of the transport or of korvane, never of the input.
struct ByteReader {
  std::string_view bytes;
  std::size_t position = 0;

  explicit ByteReader(std::string_view data) : bytes(data) {}

  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, take(sizeof(T)), sizeof(T));
    return value;
  }
  template <typename T>
  std::vector<T> getVector() {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::uint64_t count = get<std::uint64_t>();
    if (count > (bytes.size() - position) / sizeof(T))
      throw std::runtime_error("message cut short");
    std::vector<T> values(count);
    if (count > 0) std::memcpy(values.data(), take(count * sizeof(T)), count * sizeof(T));
    return values;
  }
  std::string getString() {
    const std::uint64_t size = get<std::uint64_t>();
    if (size > bytes.size() - position) throw std::runtime_error("message cut short");
    return std::string(take(size), size);
  }
  bool atEnd() const { return position == bytes.size(); }

 private:
  const char* take(std::size_t size) {
    if (size > bytes.size() - position) throw std::runtime_error("message cut short");
    const char* data = bytes.data() + position;
    position += size;
    return data;
  }
};

}  // namespace korvane
