// The bridge from the outer `zelvo desk-review` command to the pipeline.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelvo::distribution {

// The pipeline's entry as the bridge calls it.
using DeskReviewMain = std::function<int(const std::vector<std::string>& argv)>;
// Binds the pipeline (fixing its load-time values on the first call) and
// returns its entry. Throws base::ModuleLoadError when the pipeline cannot
// be bound; any other error of the binding passes through.
using DeskReviewBinder = std::function<DeskReviewMain()>;

// The real pipeline: zelvo::skill::load_module(), then zelvo::skill::main.
DeskReviewMain bind_desk_review();

// Runs the desk_review subcommand `subcommand` with `args` and returns its
// exit code. Exit requests become codes (none: 0, an integer: itself, a
// text: printed on standard error, 1); any error of the pipeline becomes the
// line "error: desk-review <subcommand> failed: <text>" on standard error
// and 1 (base::error_text: memory that ran out naming nothing is "[Errno 12]
// Cannot allocate memory"); a pipeline that cannot be bound gives "error: could not import
// desk_review module: <text>" and 1.
int dispatch_desk_review(const std::string& subcommand, const std::vector<std::string>& args);

namespace detail {
// The same with the binding supplied by the caller.
int dispatch_desk_review(const std::string& subcommand, const std::vector<std::string>& args,
                         const DeskReviewBinder& bind);
}  // namespace detail

}  // namespace zelvo::distribution
