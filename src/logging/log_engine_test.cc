// The engine and the registry as a process meets them: levels from
// registration, environment and the channel-level file, the hook and the
// day file, start-up warnings. Each test needs a process of its own (CTest
// runs them so) with the fresh home directory of the shared test main.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/testing.h"
#include "logging/channel_setup.h"
#include "logging/diag.h"
#include "logging/log.h"
#include "logging/test_support.h"

namespace zelvo::logging {
namespace {

namespace fs = std::filesystem;

// The em dash that the engine puts between a warning's subject and its consequence; it is built
// once so that the expected strings match the emitted bytes exactly.
const std::string kEmDash = "\u2014";
// The head of every cli channel line: its marker, its bracketed name and a space. Prefix checks
// only need to append a level to it.
const std::string kCli = "\U0001F4BB [cli] ";

// Reads HOME on every call. The shared test main gives each process a fresh home, so these paths
// stay stable within one test and never collide across tests.
std::string home() { return std::getenv("HOME"); }
// The per-channel level file the engine reads. Tests write it before any channel registers, which
// is when its levels take effect.
std::string config_file() { return home() + "/.config/zelvo/log_channels.yaml"; }
std::string logs_dir() { return home() + "/.config/zelvo/logs"; }
// The day file for the current clock day, named by the same helper the engine's file name is
// checked against.
std::string today_file() {
  return logs_dir() + "/" + testing::day_file_name(std::chrono::system_clock::now());
}

// A null value unsets the variable, so a row's nullptr means "absent" rather than "empty". The
// EnvEmptyLetsFileApply row depends on that difference.
void set_env(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// Level of the i-th library logger. Callers loop i over 0 to 2, so LIBRARY_LOGGERS must name at
// least three loggers.
int lib_level(int i) { return diag::get_logger(LIBRARY_LOGGERS[static_cast<std::size_t>(i)]).level(); }

using testing::HookCapture;

// --- precedence of registration, environment and file ----------------------

struct LevelRow {
  // Becomes the test's name suffix through the name generator given at instantiation.
  const char* name;
  const char* env_cli;   // nullptr: unset
  const char* yaml;      // nullptr: no file
  int cli_level;
  int lib_level;         // the three library loggers afterwards; 0: untouched
  // Environment level for the pipeline channel. It defaults to unset, so only the row showing that
  // a verbose channel changes the file's refresh of the library loggers has to set it.
  const char* env_pipeline = nullptr;
};

// A number far longer than any pattern matcher that recurses per character
// could take.
const std::string kLongNumberFile = "cli: " + std::string(30000, '7') + "\n";

// One instantiation per LevelRow; each runs in its own process, so registration starts from
// nothing.
class LevelPrecedence : public ::testing::TestWithParam<LevelRow> {};

TEST_P(LevelPrecedence, CliChannelLevel) {
  ZELVO_NEEDS_FRESH_PROCESS();
  const LevelRow& row = GetParam();
  // Clears the other channels' variables so values inherited from the shell cannot change a
  // channel level or the library levels derived from all channels.
  for (const char* var : {"ZELVO_LOG_PIPELINE", "ZELVO_LOG_AGENT", "ZELVO_LOG_NOVA", "ZELVO_LOG_POSITION"}) {
    unsetenv(var);
  }
  set_env("ZELVO_LOG_CLI", row.env_cli);
  set_env("ZELVO_LOG_PIPELINE", row.env_pipeline);
  // A row whose text is empty still writes an empty file (FileEmpty); only nullptr leaves the file
  // absent.
  if (row.yaml) zelvo::testing::write_file(config_file(), row.yaml);

  // The capture is installed before channels() registers anything, so any warning raised during
  // registration is recorded and fails the silence check below.
  HookCapture capture;
  Log& log = channels();
  EXPECT_EQ(log.cli().level(), row.cli_level);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lib_level(i), row.lib_level) << LIBRARY_LOGGERS[i];
  // Agent stays INFO in every row, even FileStandardTags where the file gives it an int-tagged
  // value, because only textual level names are applied.
  EXPECT_EQ(log.agent().level(), INFO);
  // Every row must stay silent, including the ones whose values are ignored. The streamed front()
  // is evaluated only when the expectation fails, that is, when the vector is non-empty.
  EXPECT_TRUE(capture.lines.empty()) << capture.lines.front();
}

// Environment values match case-insensitively but untrimmed, so " debug" is ignored. Critical and
// numbers are rejected; off is accepted from the environment but not from the file. An applied
// file entry also refreshes the library loggers, for example FileInfoStillRefreshes gives cli INFO
// and libraries WARNING, while FileVerbose gives DEBUG. A recognised environment value beats the
// file, an unrecognised one blocks it, and an empty one lets it apply.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelPrecedence,
    ::testing::Values(
        LevelRow{"RegistrationOnly", nullptr, nullptr, INFO, 0},
        LevelRow{"EnvCapitals", "DEBUG", nullptr, DEBUG, 0},
        LevelRow{"EnvLeadingSpaceIgnored", " debug", nullptr, INFO, 0},
        LevelRow{"EnvCriticalIgnored", "critical", nullptr, INFO, 0},
        LevelRow{"EnvNumberIgnored", "10", nullptr, INFO, 0},
        LevelRow{"EnvOff", "off", nullptr, OFF, 0},
        LevelRow{"EnvVerboseLeavesLibraries", "verbose", nullptr, VERBOSE, 0},
        LevelRow{"FileCapitals", nullptr, "cli: WARNING\n", WARNING, WARNING},
        LevelRow{"FileInfoStillRefreshes", nullptr, "cli: info\n", INFO, WARNING},
        LevelRow{"FileVerbose", nullptr, "cli: verbose\n", VERBOSE, DEBUG},
        LevelRow{"FileQuoted", nullptr, "'cli': \"Debug\"\n", DEBUG, WARNING},
        LevelRow{"FileRepeatedKeyLastWins", nullptr, "cli: debug\ncli: error\n", ERROR, WARNING},
        LevelRow{"FileOffIgnored", nullptr, "cli: off\n", INFO, 0},
        LevelRow{"FileCriticalIgnored", nullptr, "cli: critical\n", INFO, 0},
        LevelRow{"FileNumberIgnored", nullptr, "cli: 10\n", INFO, 0},
        LevelRow{"FileKeyCaseMatters", nullptr, "CLI: debug\n", INFO, 0},
        LevelRow{"FileEmpty", nullptr, "", INFO, 0},
        LevelRow{"FileNullDocument", nullptr, "~\n", INFO, 0},
        LevelRow{"FileFalse", nullptr, "false\n", INFO, 0},
        LevelRow{"FileNonTextKeysSkipped", nullptr, "1: debug\ntrue: debug\ncli: error\n", ERROR, WARNING},
        LevelRow{"FileLongNumberIgnored", nullptr, kLongNumberFile.c_str(), INFO, 0},
        LevelRow{"FileStandardTags", nullptr, "cli: !!str debug\nagent: !!int 0x1F\n", DEBUG, WARNING},
        LevelRow{"FileRecursiveValue", nullptr, "x: &a [*a]\ncli: debug\n", DEBUG, WARNING},
        LevelRow{"EnvBeatsFile", "error", "cli: debug\n", ERROR, 0},
        LevelRow{"EnvUnrecognisedBlocksFile", "bogus", "cli: debug\n", INFO, 0},
        LevelRow{"EnvEmptyLetsFileApply", "", "cli: debug\n", DEBUG, WARNING},
        LevelRow{"EnvVerboseCountedByFileRefresh", nullptr, "cli: info\n", INFO, DEBUG, "verbose"}),
    [](const auto& info) { return std::string(info.param.name); });

// A verbose environment level alone leaves the library loggers untouched. The next set_level on
// any channel refreshes them from all the channel levels.
TEST(LevelPrecedenceLater, EnvVerboseCountsOnceSetLevelRefreshes) {
  ZELVO_NEEDS_FRESH_PROCESS();
  setenv("ZELVO_LOG_AGENT", "verbose", 1);
  Log& log = channels();
  EXPECT_EQ(log.agent().level(), VERBOSE);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lib_level(i), diag::NOTSET);
  // Cli becomes WARNING, but agent is still verbose, so the refresh sets the libraries to DEBUG.
  log.cli().set_level(WARNING);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lib_level(i), DEBUG);
  // With no verbose channel left, the same refresh yields WARNING.
  log.agent().set_level(INFO);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lib_level(i), WARNING);
}

// --- the channel-level file gone wrong -------------------------------------

struct BadFileRow {
  const char* name;
  // Builds the bad entry at the given path. The parent directory already exists, so makers that
  // create a single node (directory, FIFO) succeed.
  std::function<void(const std::string& path)> make;
  std::function<std::string(const std::string& path)> error;  // the text after the colon
};

class MalformedLevelFile : public ::testing::TestWithParam<BadFileRow> {};

TEST_P(MalformedLevelFile, OneWarningWhenCliRegisters) {
  ZELVO_NEEDS_FRESH_PROCESS();
  const BadFileRow& row = GetParam();
  // Needed before make, because create_directory and mkfifo only create the last component.
  fs::create_directories(home() + "/.config/zelvo");
  row.make(config_file());

  HookCapture capture;
  Log& log = channels();
  // A malformed file is discarded whole, so no entry from it reaches any channel.
  for (const auto& ch : log.channels_in_order()) EXPECT_EQ(ch->level(), INFO) << ch->name();
  EXPECT_TRUE(ZelvoLogger::shared().yaml_config().empty());
  EXPECT_TRUE(ZelvoLogger::shared().yaml_parse_error().empty());  // reported, then cleared

  // Exactly one warning across all five registrations, emitted when cli registers.
  ASSERT_EQ(capture.lines.size(), 1u);
  // The prefix stops before the line number, which is not fixed here, so the head and the tail are
  // compared separately.
  const std::string prefix = kCli + "WARNING (log.cc:register_channel:";
  const std::string& line = capture.lines[0];
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  const std::string tail = ") log_channels.yaml is malformed " + kEmDash +
                           " falling back to code defaults: " + row.error(config_file());
  // Guards the substr below, whose start would otherwise wrap around and throw on a short line.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  // The line reached the day file too.
  EXPECT_EQ(zelvo::testing::read_file(today_file()), line + "\n");
}

// Each row pairs a maker with the expected text after the colon. Non-mapping documents, several
// documents, read errors, bad encoding, control characters, unknown tags and standard tags whose
// value does not fit all fall back to defaults. Contrast FileStandardTags in the first table,
// which parses.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedLevelFile,
    ::testing::Values(
        BadFileRow{"TopLevelList",
                   [](const std::string& p) { zelvo::testing::write_file(p, "- cli\n- debug\n"); },
                   [](const std::string&) { return std::string("'list' object has no attribute 'items'"); }},
        BadFileRow{"TopLevelText", [](const std::string& p) { zelvo::testing::write_file(p, "debug\n"); },
                   [](const std::string&) { return std::string("'str' object has no attribute 'items'"); }},
        BadFileRow{"TwoDocuments",
                   [](const std::string& p) { zelvo::testing::write_file(p, "cli: debug\n---\nagent: debug\n"); },
                   [](const std::string&) { return std::string("expected a single document in the stream"); }},
        BadFileRow{"DoesNotParse", [](const std::string& p) { zelvo::testing::write_file(p, "cli: [debug\n"); },
                   [](const std::string&) {
                     return std::string("yaml-cpp: error at line 2, column 1: end of sequence flow not found");
                   }},
        BadFileRow{"Directory", [](const std::string& p) { fs::create_directory(p); },
                   [](const std::string& p) { return "[Errno 21] Is a directory: '" + p + "'"; }},
        // What a reader restricted to plain data refuses.
        BadFileRow{"UnknownTag", [](const std::string& p) { zelvo::testing::write_file(p, "cli: !custom debug\n"); },
                   [](const std::string&) {
                     // Column 6 is where the tag starts, counting from 1: "cli: " takes five
                     // characters.
                     return std::string("yaml-cpp: error at line 1, column 6: could not determine a constructor "
                                        "for the tag '!custom'");
                   }},
        BadFileRow{"StandardTagUnreadable",
                   [](const std::string& p) { zelvo::testing::write_file(p, "agent: info\ncli: !!int debug\n"); },
                   [](const std::string&) {
                     return std::string("yaml-cpp: error at line 2, column 6: invalid value for the tag "
                                        "'tag:yaml.org,2002:int': 'debug'");
                   }},
        BadFileRow{"NotUtf8", [](const std::string& p) { zelvo::testing::write_file(p, "cli: d\xe9" "bug\n"); },
                   [](const std::string&) {
                     // Position 6 is a zero-based byte offset: "cli: d" occupies offsets 0 to 5.
                     return std::string("'utf-8' codec can't decode byte 0xe9 in position 6: invalid continuation byte");
                   }},
        BadFileRow{"ControlCharacter",
                   [](const std::string& p) { zelvo::testing::write_file(p, "cli: debug\x1b[2J\n"); },
                   [](const std::string&) {
                     // "cli: debug" is ten characters, so the rejected character sits at
                     // zero-based position 10.
                     return std::string("unacceptable character #x001b: special characters are not allowed, "
                                        "position 10");
                   }},
        // A FIFO would block a reader until a writer came; it counts as malformed.
        BadFileRow{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                   [](const std::string& p) { return "Not a regular file: '" + p + "'"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Without cli, the parse error is kept but never reported; the single captured line is the
// pipeline message itself.
TEST(MalformedLevelFileNoCli, NothingIsReportedWithoutCli) {
  ZELVO_NEEDS_FRESH_PROCESS();
  zelvo::testing::write_file(config_file(), "- x\n");
  HookCapture capture;
  // Registers a non-cli channel directly, since channels() would also register cli.
  Log::instance().register_channel("pipeline", "P", INFO).info("hi");
  EXPECT_EQ(capture.lines.size(), 1u);
  // The error text stays stored because nothing has reported it yet.
  EXPECT_EQ(ZelvoLogger::shared().yaml_parse_error(), "'list' object has no attribute 'items'");
}

TEST(MalformedLevelFileHookError, WarningStaysPendingWhenTheHookRaises) {
  ZELVO_NEEDS_FRESH_PROCESS();
  zelvo::testing::write_file(config_file(), "- x\n");
  // This hook throws only for the malformed-file warning, so the report itself fails.
  ZelvoLogger::shared().setup([](const std::string& l) {
    if (l.find("malformed") != std::string::npos) throw base::RuntimeError("hook failed");
  });
  Log& log = Log::instance();
  // The hook's exception escapes register_channel, and the error is not cleared.
  EXPECT_THROW(log.register_channel("cli", "C", INFO), base::RuntimeError);
  EXPECT_EQ(ZelvoLogger::shared().yaml_parse_error(), "'list' object has no attribute 'items'");

  // With the hook removed, registering cli again retries the pending report.
  ZelvoLogger::shared().setup(nullptr);
  log.register_channel("cli", "C", INFO);  // reported now, then cleared
  EXPECT_TRUE(ZelvoLogger::shared().yaml_parse_error().empty());
  // The report reaches the day file once no hook interrupts it.
  const std::string file = zelvo::testing::read_file(today_file());
  EXPECT_NE(file.find(") log_channels.yaml is malformed " + kEmDash + " falling back to code defaults: "
                      "'list' object has no attribute 'items'\n"),
            std::string::npos);
}

// --- registry ----------------------------------------------------------------

TEST(Registry, LookupErrorListsRegisteredNames) {
  // Before any registration, the message lists an empty set of names.
  ZELVO_NEEDS_FRESH_PROCESS();
  try {
    Log::instance().get("cli");
    // Reached only if get returned instead of throwing.
    FAIL() << "no error";
  } catch (const base::AttributeError& e) {
    EXPECT_STREQ(e.what(), "No logging channel named 'cli'. Available: []");
  }
  Log& log = channels();
  // Names keep registration order, which is the order channels() registers them in.
  EXPECT_EQ(log.names(), (std::vector<std::string>{"pipeline", "agent", "nova", "cli", "position"}));
  try {
    // A name containing a quote is echoed between single quotes without escaping, as the expected
    // message shows.
    log.get("it's");
    FAIL() << "no error";
  } catch (const base::AttributeError& e) {
    EXPECT_STREQ(e.what(),
                 "No logging channel named 'it's'. Available: ['pipeline', 'agent', 'nova', 'cli', 'position']");
  }
}

TEST(Registry, RegisteringANameAgainKeepsItsPlaceAndTheOldChannel) {
  ZELVO_NEEDS_FRESH_PROCESS();
  HookCapture capture;
  Log& log = channels();
  Channel& old = log.agent();
  // Re-registering points lookups at the new channel while the name keeps its position in names().
  Channel& fresh = log.register_channel("agent", "A", WARNING);
  EXPECT_EQ(&log.agent(), &fresh);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"pipeline", "agent", "nova", "cli", "position"}));
  // The old reference stays usable and still writes at its own INFO threshold.
  old.info("old still writes");
  // The fresh channel's WARNING threshold drops this INFO line.
  fresh.info("below the new threshold");
  ASSERT_EQ(capture.lines.size(), 1u);
  // The single captured line is therefore the old channel's.
  EXPECT_NE(capture.lines[0].find("\U0001F916 [agent] INFO"), std::string::npos);
  // Registering cli again reports nothing more.
  log.register_channel("cli", "C", INFO);
  // The malformed or startup reporting tied to cli does not repeat, and registering cli emits no
  // line.
  EXPECT_EQ(capture.lines.size(), 1u);
}

// --- hook and day file --------------------------------------------------------

unsigned log_progress() {
  // Line number of the logging call. The call must stay on the very next line for the expected
  // head to match.
  const unsigned line = __LINE__ + 1;
  // printf-style formatting: the arguments fill %d, %d and %s.
  channels().pipeline().info("step %d of %d: %s", 2, 5, "diff parsed");
  return line;
}

TEST(HookAndDayFile, OneLineReachesBothInTheExactShape) {
  ZELVO_NEEDS_FRESH_PROCESS();
  HookCapture capture;
  const unsigned at = log_progress();
  // Line shape: marker, bracketed channel, level, then source file, function and line in
  // parentheses, then the message.
  const std::string expected = "\U0001F527 [pipeline] INFO (log_engine_test.cc:log_progress:" +
                               std::to_string(at) + ") step 2 of 5: diff parsed";
  ASSERT_EQ(capture.lines, std::vector<std::string>{expected});
  // The day file holds the same text, newline-terminated.
  EXPECT_EQ(zelvo::testing::read_file(today_file()), expected + "\n");
}

TEST(HookAndDayFile, LineWrittenFromInsideTheHookGoesToTheFileOnly) {
  ZELVO_NEEDS_FRESH_PROCESS();
  Log& log = channels();
  int calls = 0;
  // The hook logs through another channel. That nested line must not re-enter the hook.
  ZelvoLogger::shared().setup([&](const std::string&) {
    ++calls;
    log.agent().info("written by the hook");
  });
  log.cli().info("outer");
  // One call, because the nested agent line skipped the hook.
  EXPECT_EQ(calls, 1);
  const std::string file = zelvo::testing::read_file(today_file());
  const auto inner = file.find("[agent] INFO");
  const auto outer = file.find("[cli] INFO");
  ASSERT_NE(inner, std::string::npos);
  ASSERT_NE(outer, std::string::npos);
  EXPECT_LT(inner, outer);  // the hook runs before the outer line's own write
  // Later lines reach the hook again.
  log.cli().info("next");
  // The guard against re-entry is released after the outer line, so the next line reaches the
  // hook.
  EXPECT_EQ(calls, 2);
}

// The message hook takes each message without its line's head, once for a
// message of several lines, after the proxy hook has taken the line; a
// line written from inside it goes to the day file only.
TEST(HookAndDayFile, TheMessageHookTakesEachMessageWithoutItsHeadAfterTheLine) {
  ZELVO_NEEDS_FRESH_PROCESS();
  Log& log = channels();
  std::vector<std::string> seen;
  // The proxy hook records each full line; the message hook below records each bare message and
  // logs a nested line.
  ZelvoLogger::shared().setup([&](const std::string& line) { seen.push_back("line: " + line); });
  ZelvoLogger::shared().set_message_hook([&](std::string_view message) {
    seen.push_back("message: " + std::string(message));
    log.agent().info("written by the message hook");
  });
  log.cli().warning("first %d", 1);
  log.pipeline().info("\ntwo\n");
  ZelvoLogger::shared().set_message_hook(nullptr);
  log.cli().info("after");

  const std::string cli = kCli + "WARNING (log_engine_test.cc:TestBody:";
  const std::string pipeline = "\U0001F527 [pipeline] INFO (log_engine_test.cc:TestBody:";
  // Five entries: a line and a message for each of the two logged messages, then only the line for
  // "after". The nested agent lines appear in neither hook.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen[0].starts_with("line: " + cli) && seen[0].ends_with(") first 1")) << seen[0];
  EXPECT_EQ(seen[1], "message: first 1");
  // The head is taken from seen[2] by skipping "line: " (6 characters) up to the first newline.
  // The message starts with a newline, so that first line is the head alone.
  const std::string head = seen[2].substr(6, seen[2].find('\n') - 6);  // each line of the message has it
  EXPECT_TRUE(head.starts_with(pipeline) && head.ends_with(") ")) << head;
  // "\ntwo\n" splits into three lines, "", "two" and "", each prefixed with the head and joined by
  // newlines.
  EXPECT_EQ(seen[2], "line: " + head + "\n" + head + "two\n" + head);
  // The message hook receives the message once, unsplit and without heads.
  EXPECT_EQ(seen[3], "message: \ntwo\n");
  EXPECT_TRUE(seen[4].ends_with(") after")) << seen[4];
  const std::string file = zelvo::testing::read_file(today_file());
  const std::size_t inner = file.find("written by the message hook");
  ASSERT_NE(inner, std::string::npos);
  EXPECT_NE(file.find("written by the message hook", inner + 1), std::string::npos);  // once a message
  EXPECT_LT(inner, file.find(cli));  // before the outer line's own write
  // Multi-line messages reach the day file with the head repeated on every line.
  EXPECT_NE(file.find(head + "two\n"), std::string::npos);
}

TEST(HookAndDayFile, HookErrorReachesTheCallerAndTheLineMissesTheFile) {
  ZELVO_NEEDS_FRESH_PROCESS();
  Log& log = channels();
  ZelvoLogger::shared().setup([](const std::string& l) {
    // Throws only for the second message, so the first one is logged normally.
    if (l.find("fail") != std::string::npos) throw base::RuntimeError("hook failed");
  });
  log.cli().info("kept");
  // The hook's exception propagates to the logging caller.
  EXPECT_THROW(log.cli().info("fail"), base::RuntimeError);
  const std::string file = zelvo::testing::read_file(today_file());
  EXPECT_NE(file.find(") kept\n"), std::string::npos);
  // The hook runs before the file write, so the line that threw is never written.
  EXPECT_EQ(file.find("fail"), std::string::npos);
}

// --- start-up and write warnings ---------------------------------------------

TEST(StartupWarnings, UnwritableLogDirectoryWarnsOnceCliRegisters) {
  ZELVO_NEEDS_FRESH_PROCESS();
  // A regular file where the config directory belongs makes the logs directory impossible to
  // create.
  zelvo::testing::write_file(home() + "/.config/zelvo", "a file where a directory belongs");
  HookCapture capture;
  Log& log = Log::instance();
  log.register_channel("pipeline", "P", INFO).info("before cli");
  ASSERT_EQ(capture.lines.size(), 1u);  // the warning waits for cli
  // The warning is held pending until cli exists.
  EXPECT_FALSE(ZelvoLogger::shared().file_logger().startup_warning().empty());

  log.register_channel("cli", "\U0001F4BB", INFO);
  ASSERT_EQ(capture.lines.size(), 2u);
  const std::string dir = logs_dir();
  // A regex, because the line number in the head is not fixed. The function named is the one that
  // emits the pending warning.
  const std::regex shape("\U0001F4BB \\[cli\\] WARNING \\(log\\.cc:try_emit_startup_warning:[0-9]+\\) (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(capture.lines[1], m, shape)) << capture.lines[1];
  // The cause is given as errno 20 on the logs directory itself.
  EXPECT_EQ(m[1].str(), "FileLogger: log directory '" + dir + "' is unwritable " + kEmDash +
                            " file logging disabled: [Errno 20] Not a directory: '" + dir + "'");
  log.get("cli").info("later");
  EXPECT_EQ(capture.lines.size(), 3u);  // once only
}

TEST(StartupWarnings, FailedWriteWarnsWithTheNextLine) {
  ZELVO_NEEDS_FRESH_PROCESS();
  // A directory at the day file's path lets the logs directory exist while the day file cannot be
  // opened for writing.
  fs::create_directories(today_file());  // the day file cannot be opened
  HookCapture capture;
  Log& log = channels();
  log.pipeline().info("one");
  log.pipeline().info("two");
  log.pipeline().info("three");
  // Four lines: "one", "two", the failure warning and "three". The warning follows the line after
  // the failed write.
  ASSERT_EQ(capture.lines.size(), 4u);
  EXPECT_NE(capture.lines[0].find(") one"), std::string::npos);
  EXPECT_NE(capture.lines[1].find(") two"), std::string::npos);
  EXPECT_EQ(capture.lines[2].substr(0, kCli.size()), kCli);
  const std::string tail = "FileLogger: write to '" + logs_dir() + "' failed " + kEmDash +
                           " file logging disabled: [Errno 21] Is a directory: '" + today_file() + "'";
  // The warning names the logs directory as the failed target and the day file path as the cause.
  EXPECT_EQ(capture.lines[2].substr(capture.lines[2].size() - tail.size()), tail);
  EXPECT_NE(capture.lines[3].find(") three"), std::string::npos);
  // Disabling file logging leaves the blocking directory in place.
  EXPECT_TRUE(fs::is_directory(today_file()));
}

TEST(StartupWarnings, NoHomeDirectoryMeansNoFileLoggingAndNoLevelFile) {
  ZELVO_NEEDS_FRESH_PROCESS();
  zelvo::testing::write_file(config_file(), "cli: debug\n");  // must not be found
  zelvo::testing::TempDir cwd_dir("cwd");
  // Runs from an empty temporary directory, so a "~" path resolved relative to the working
  // directory would show up there.
  zelvo::testing::ScopedCwd cwd(cwd_dir.path());
  // Replaces the home lookup with one that resolves nothing, regardless of HOME.
  detail::set_home_lookup([] { return std::optional<std::string>(); });
  // Without a home directory there is no level-file path, so the file written above is never read.
  EXPECT_EQ(ZelvoLogger::config_path(), std::nullopt);

  HookCapture capture;
  Log& log = channels();
  EXPECT_EQ(log.cli().level(), INFO);
  EXPECT_TRUE(ZelvoLogger::shared().file_logger().disabled());
  // Only the startup warning is captured, reported once cli registers.
  ASSERT_EQ(capture.lines.size(), 1u);
  // The message shows the unresolved ~ form of the logs directory.
  const std::string tail = "FileLogger: log directory '~/.config/zelvo/logs' is unwritable " + kEmDash +
                           " file logging disabled: no home directory could be resolved";
  EXPECT_EQ(capture.lines[0].substr(capture.lines[0].size() - tail.size()), tail);
  log.pipeline().info("still logs to the hook");
  EXPECT_EQ(capture.lines.size(), 2u);
  EXPECT_TRUE(fs::is_empty(cwd_dir.path()));  // no literal "~" directory
  // The real HOME directory gets no logs directory either.
  EXPECT_FALSE(fs::exists(logs_dir()));
  // Restores the default home lookup.
  detail::set_home_lookup(nullptr);
}

}  // namespace
}  // namespace zelvo::logging
