// Writing to the process's standard output and standard error.
//
// Standard output carries results, so a failed write there (a closed pipe,
// a full disk) is an error: base::OSError with the system's text and the
// stream's name, e.g. "[Errno 32] Broken pipe: standard output". The programs ignore SIGPIPE so that such a write
// fails instead of killing the process. Standard error is best effort.
//
// Both show the controls that a terminal would act on in a visible escaped
// form (base::escape_controls): what they write often holds outside text,
// such as a reviewer's reply or a file name, which must not be able to move
// the cursor, clear the screen or retitle the terminal.
//
// Inside a base::OutputBatch standard output is held back and written in
// large pieces (see base/held_output.h); a write that fails then is reported
// by the next write_stdout() or flush_output(), or before a child process
// starts or the adoption event goes out, whichever comes first.
#pragma once

#include <string_view>

namespace zelvo::cli {

// Writes the text to standard output: at once and flushed, or, inside a
// batch, into the held buffer.
void write_stdout(std::string_view text);
// write_stdout() of the text and a line end, as one piece.
void write_stdout_line(std::string_view text);
// Writes out everything held (standard output and the day file), with the
// warning line of a failed day-file write; throws the error of a failed
// write to standard output, now or since the last report.
void flush_output();
// Writes out everything held, so that the streams keep their order (with
// the warning line of a failed day-file write), then writes the text to
// standard error and flushes it; failures are ignored.
void write_stderr(std::string_view text) noexcept;

}  // namespace zelvo::cli
