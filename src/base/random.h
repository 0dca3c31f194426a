// Random bytes from the system's generator.
#pragma once

#include <cstddef>

namespace zelvo::base {

// Fills `size` bytes at `buffer` from getrandom(2), again after
// interruptions and short reads. Throws the base OSError kind of a failure.
void random_bytes(unsigned char* buffer, std::size_t size);

}  // namespace zelvo::base
