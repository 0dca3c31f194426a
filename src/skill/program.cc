#include "skill/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <string>
#include <variant>

#include "base/controls.h"
#include "base/held_output.h"
#include "cli/console.h"

namespace zelvo::skill {

namespace {

// The one line an unhandled error leaves: its kind and its text
// (base::error_kind, base::error_text), kept on that line (the text may
// hold a path or a reply's words).
std::string error_line(const std::exception& e) {
  const std::string kind = base::error_kind(e);
  const std::string text = base::on_one_line(base::error_text(e));
  return text.empty() ? kind + "\n" : kind + ": " + text + "\n";
}

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file the program opens takes that number: with standard output
// closed, the day file would become descriptor 1 and get every line twice.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null < 0 || null == fd) continue;  // the lower ones are open: it took this number
    ::dup2(null, fd);
    ::close(null);
  }
}

}  // namespace

int exit_status(const base::ExitRequest& request) {
  if (std::holds_alternative<std::monostate>(request.code)) return 0;
  if (const int* code = std::get_if<int>(&request.code)) return *code;
  cli::write_stderr(std::get<std::string>(request.code) + "\n");
  return 1;
}

int run_program(const std::function<int()>& body) {
  open_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write fails with EFBIG and is reported like
  // any other failed write, instead of the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Standard output and the day file are written in large pieces; all of
  // it is out before the status is returned.
  base::OutputBatch batch;
  try {
    const int code = body();
    cli::flush_output();
    return code;
  } catch (const base::ExitRequest& request) {
    return exit_status(request);
  } catch (const std::exception& e) {
    cli::write_stderr(error_line(e));
    return 1;
  } catch (...) {
    cli::write_stderr("Error: unknown error\n");
    return 1;
  }
}

}  // namespace zelvo::skill
