// desk_review as a program: parses the process's arguments and ends with the
// pipeline's exit code.
#include <csignal>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "skill/console.h"
#include "skill/desk_review.h"

namespace {

// The one line an unhandled error leaves: its kind and its text.
std::string error_line(const std::exception& e) {
  std::string kind = "Error";
  if (const auto* b = dynamic_cast<const zelvo::base::Error*>(&e)) kind = b->kind();
  const std::string text = e.what();
  return text.empty() ? kind + "\n" : kind + ": " + text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe makes the write fail (and the command report it) instead
  // of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    zelvo::skill::load_module();
    return zelvo::skill::main(args);
  } catch (const zelvo::base::ExitRequest& request) {
    if (std::holds_alternative<std::monostate>(request.code)) return 0;
    if (const int* code = std::get_if<int>(&request.code)) return *code;
    zelvo::skill::write_stderr(std::get<std::string>(request.code) + "\n");
    return 1;
  } catch (const std::exception& e) {
    zelvo::skill::write_stderr(error_line(e));
    return 1;
  } catch (...) {
    zelvo::skill::write_stderr("Error: unknown error\n");
    return 1;
  }
}
