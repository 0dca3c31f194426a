/*
 * Fills buffers from getrandom and builds hexadecimal tokens and random names on top of it.
 * random_hex and random_name both draw their bytes through random_bytes, and is_random_name_part
 * checks a string against random_name's length and alphabet.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errors.h"
#include "base/hex.h"

namespace zelvo::base {

void random_bytes(unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // getrandom may return fewer bytes than asked for, so the loop resumes at buffer + got until
    // size is reached. EINTR retries; any other error is thrown.
    const ssize_t n = ::getrandom(buffer + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t digits) {
  // Each byte gives two digits, rounded up: 5 digits take 3 bytes, which give 6 digits, and resize
  // cuts that back to 5.
  std::string bytes((digits + 1) / 2, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  std::string token;
  token.reserve(digits);
  for (const char c : bytes) append_hex(token, static_cast<unsigned char>(c), 2);
  token.resize(digits);
  return token;
}

namespace {

// The characters of random_name's random part.
constexpr std::string_view kNameChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::string random_name(std::string_view prefix, std::string_view suffix) {
  unsigned char bytes[RANDOM_NAME_CHARS];
  random_bytes(bytes, sizeof bytes);
  std::string name(prefix);
  // Each byte picks a character by its remainder modulo 62: byte 70 gives 8, which is '8'.
  for (const unsigned char b : bytes) name += kNameChars[b % kNameChars.size()];
  name += suffix;
  return name;
}

bool is_random_name_part(std::string_view part) {
  return part.size() == RANDOM_NAME_CHARS && part.find_first_not_of(kNameChars) == std::string_view::npos;
}

}  // namespace zelvo::base
