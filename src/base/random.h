// Random bytes from the system's generator, and the random names and
// tokens made from them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::base {

// Fills `size` bytes at `buffer` from getrandom(2), again after
// interruptions and short reads. Throws the base OSError kind of a failure.
void random_bytes(unsigned char* buffer, std::size_t size);

// `digits` random lower-case hexadecimal digits: a token that nobody can
// guess.
std::string random_hex(std::size_t digits);

// `prefix`, RANDOM_NAME_CHARS random letters and digits (a-z, A-Z, 0-9)
// and `suffix`: a name for a new entry made exclusively, another one drawn
// while a name is taken.
inline constexpr std::size_t RANDOM_NAME_CHARS = 6;
std::string random_name(std::string_view prefix, std::string_view suffix);
// Whether `part` could be the random part of a random_name: as many
// characters, each of its alphabet.
bool is_random_name_part(std::string_view part);

}  // namespace zelvo::base
