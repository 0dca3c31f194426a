#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errors.h"
#include "base/hex.h"

namespace zelvo::base {

void random_bytes(unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(buffer + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t digits) {
  std::string bytes((digits + 1) / 2, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  std::string token;
  token.reserve(digits);
  for (const char c : bytes) append_hex(token, static_cast<unsigned char>(c), 2);
  token.resize(digits);
  return token;
}

std::string random_name(std::string_view prefix, std::string_view suffix) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  std::string name(prefix);
  for (const unsigned char b : bytes) name += kDigits[b % kDigits.size()];
  name += suffix;
  return name;
}

}  // namespace zelvo::base
