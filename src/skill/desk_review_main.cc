// desk_review as a program: parses the process's arguments and ends with the
// pipeline's exit code.
#include <string>
#include <vector>

#include "skill/desk_review.h"
#include "skill/program.h"

int main(int argc, char** argv) {
  return zelvo::skill::run_program([&] {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    zelvo::skill::load_module();
    return zelvo::skill::main(args);
  });
}
