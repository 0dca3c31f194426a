/*
 * Runs a desk_review subcommand through the pipeline's entry and turns its outcome into an exit
 * code and at most one error line on standard error. The binding is tried first, and only its
 * ModuleLoadError becomes the import error. The call then gets the subcommand followed by the
 * arguments, and exit requests and other errors it throws are mapped separately.
 */
#include "distribution/desk_review_dispatcher.h"

#include <exception>

#include "base/controls.h"
#include "base/errors.h"
#include "cli/console.h"
#include "skill/desk_review.h"
#include "skill/program.h"

namespace zelvo::distribution {

DeskReviewMain bind_desk_review() {
  skill::load_module();
  return [](const std::vector<std::string>& argv) { return skill::main(argv); };
}

int dispatch_desk_review(const std::string& subcommand, const std::vector<std::string>& args) {
  return detail::dispatch_desk_review(subcommand, args, bind_desk_review);
}

namespace detail {

int dispatch_desk_review(const std::string& subcommand, const std::vector<std::string>& args,
                         const DeskReviewBinder& bind) {
  DeskReviewMain desk_review_main;
  try {
    desk_review_main = bind();
  } catch (const base::ModuleLoadError& e) {
    cli::write_stderr("error: could not import desk_review module: " + base::on_one_line(e.what()) + "\n");
    return 1;
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(subcommand);
  argv.insert(argv.end(), args.begin(), args.end());

  try {
    return desk_review_main(argv);
  } catch (const base::ExitRequest& request) {
    return skill::exit_status(request);
  } catch (const std::exception& e) {
    // One line, whatever the error's text holds (a path, a reply's words);
    // memory that ran out says so even where it names no file.
    cli::write_stderr("error: desk-review " + base::on_one_line(subcommand) + " failed: " +
                      base::on_one_line(base::error_text(e)) + "\n");
    return 1;
  }
}

}  // namespace detail
}  // namespace zelvo::distribution
