// Adoption events against a real HTTP server on 127.0.0.1.
#include "signals/adoption_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "signals/after_review.h"

#ifdef ZELVO_HAVE_CURL
#include "signals/libcurl.h"
#endif

#ifdef ZELVO_HAVE_HTTPLIB
#include <httplib.h>
#endif

namespace zelvo::signals {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using zelvo::testing::ScopedEnv;
using zelvo::testing::TempDir;

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A listening TCP socket on 127.0.0.1 that never accepts: the kernel
// completes the handshake, so a client connects, sends and then waits for a
// reply that never comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Should the client wait forever, cut its connection off after a while
    // so that the test fails instead of hanging.
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, kWatchdog, [this] { return done_; })) ::shutdown(fd_, SHUT_RDWR);
    });
  }
  ~SilentListener() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  bool has_pending_connection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  static constexpr std::chrono::seconds kWatchdog{10};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Test setup shared by every telemetry test: events switched on, a fresh
// home directory, and module settings pointing at `service_url`.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = detail::settings();
    if (!saved_.client) GTEST_SKIP() << "no HTTP client (libcurl): adoption events are off";
  }
  void TearDown() override { detail::settings() = saved_; }

  void use_service(const std::string& url) { detail::settings() = detail::load_settings(home_.path(), url); }
  std::string install_id_file() const { return home_ / ".config/zelvo/install_id"; }

  // Runs the event, capturing standard output; returns how long it took.
  milliseconds emit_quietly(std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    auto start = steady_clock::now();
    emit_funnel_event("review");
    auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    std::fflush(stdout);
    std::string captured = ::testing::internal::GetCapturedStdout();
    if (out) *out = captured;
    return took;
  }

  ScopedEnv telemetry_on_{TELEMETRY_OFF_ENV, nullptr};
  // Loopback requests must not be sent to a proxy from the environment.
  ScopedEnv no_proxy1_{"http_proxy", nullptr};
  ScopedEnv no_proxy2_{"https_proxy", nullptr};
  ScopedEnv no_proxy3_{"HTTPS_PROXY", nullptr};
  ScopedEnv no_proxy4_{"all_proxy", nullptr};
  ScopedEnv no_proxy5_{"ALL_PROXY", nullptr};
  TempDir home_{"home"};
  detail::Settings saved_;
};

TEST(TelemetrySwitch, OnlyExactlyOneSwitchesEventsOff) {
  for (const char* off : {"1", " 1 ", "1\n", "\t1\r\n"}) {
    ScopedEnv env(TELEMETRY_OFF_ENV, off);
    EXPECT_FALSE(is_telemetry_enabled()) << "value " << ::testing::PrintToString(off);
  }
  for (const char* on : {static_cast<const char*>(nullptr), "", "0", "true", "01", "1a", "1 1", "yes"}) {
    ScopedEnv env(TELEMETRY_OFF_ENV, on);
    EXPECT_TRUE(is_telemetry_enabled()) << "value " << ::testing::PrintToString(on ? on : "<unset>");
  }
}

TEST(FunnelUrl, BuildDefaultIsHttpsAndNoVariableChangesIt) {
  std::string url = detail::load_settings("/nowhere").funnel_url;
  EXPECT_THAT(url, ::testing::StartsWith("https://"));
  EXPECT_THAT(url, ::testing::EndsWith("/funnel/event"));
  // The name of the build setting, once also read from the environment.
  ScopedEnv redirect("ZELVO_SERVICE_URL", "http://127.0.0.1:8123/");
  EXPECT_EQ(detail::load_settings("/nowhere").funnel_url, url);
  // Only an address passed in does, as tests do.
  EXPECT_EQ(detail::load_settings("/nowhere", "http://127.0.0.1:8123/").funnel_url,
            "http://127.0.0.1:8123/funnel/event");
}

TEST(HttpClient, BoundsOnConnectEachWaitAndTheWhole) {
  detail::Settings s = detail::load_settings("/nowhere");
  EXPECT_EQ(s.connect_timeout, milliseconds(3000));
  EXPECT_EQ(s.wait_timeout, milliseconds(5000));
  EXPECT_EQ(s.request_timeout, milliseconds(8000));
}

#ifdef ZELVO_HAVE_CURL
TEST(HttpClient, AMissingLibraryMeansNoClient) {
  EXPECT_EQ(detail::load_libcurl("libzelvo-no-such-curl.so.4"), nullptr);
}
#endif

TEST(InstallIdFile, LivesInTheConfigDirectoryAndNeedsAHome) {
  EXPECT_EQ(detail::load_settings("/home/u").install_id_file, "/home/u/.config/zelvo/install_id");
  EXPECT_FALSE(detail::load_settings(std::nullopt).install_id_file.has_value());
}

TEST(InstallIdFile, OneThatIsNoRegularFileIsNeitherReadNorReplaced) {
  zelvo::testing::Deadline deadline(20);
  TempDir home("home");
  const std::string file = home / ".config/zelvo/install_id";
  fs::create_directories(home / ".config/zelvo");
  // A FIFO that nothing writes to, then a link to the endless /dev/zero.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const detail::Settings saved = detail::settings();
  detail::settings() = detail::load_settings(home.path());
  EXPECT_EQ(get_or_create_install_id(), std::nullopt);
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(get_or_create_install_id(), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(file));
  detail::settings() = saved;
}

TEST(Uuid4, CanonicalLowerCaseVersion4) {
  std::string a = detail::new_uuid4();
  std::string b = detail::new_uuid4();
  EXPECT_TRUE(std::regex_match(a, kUuid4)) << a;
  EXPECT_NE(a, b);
}

#ifdef ZELVO_HAVE_HTTPLIB

struct Recorded {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

void wait_until_running(httplib::Server& server) {
  auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running()) {
    if (steady_clock::now() > give_up) throw std::runtime_error("loopback server did not start");
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// A cpp-httplib server on 127.0.0.1 and a port it picks, serving in a thread
// of its own and recording every request it sees.
class LoopbackServer {
 public:
  using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Responder respond = {}) : respond_(std::move(respond)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      }
      if (respond_) respond_(req, res);
      else res.set_content("REPLY-BODY-MUST-NOT-BE-PRINTED\n", "text/plain");
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs.
    wait_until_running(server_);
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  Responder respond_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> requests_;
};

TEST_F(TelemetryTest, PostsTheEventAndMintsTheInstallIdOnce) {
  LoopbackServer server;
  use_service(server.url());
  ASSERT_FALSE(fs::exists(home_ / ".config"));

  std::int64_t before = now_seconds();
  std::string out;
  emit_quietly(&out);
  std::int64_t after = now_seconds();

  // The file and its directories were created; it holds exactly the id.
  std::string id = zelvo::testing::read_file(install_id_file());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/funnel/event");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  std::smatch m;
  const std::string& body = reqs[0].body;
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"re(\{"event_type": "review", "install_id": "([^"]*)", "key": "", "ts": (\d+)\})re")))
      << body;
  EXPECT_EQ(body, R"({"event_type": "review", "install_id": ")" + id + R"(", "key": "", "ts": )" + m[2].str() + "}");
  std::int64_t ts = std::stoll(m[2].str());
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(out, "") << "the reply body reached standard output";

  // Later events reuse the stored id; the after-review step sends "review".
  emit_after_review();
  emit_funnel_event("install");
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, ::testing::StartsWith(R"({"event_type": "review", "install_id": ")" + id + "\""));
  EXPECT_THAT(reqs[2].body, ::testing::StartsWith(R"({"event_type": "install", "install_id": ")" + id + "\""));
  EXPECT_EQ(zelvo::testing::read_file(install_id_file()), id);
}

TEST_F(TelemetryTest, StoredInstallIdIsTrimmedAndSentAsItIs) {
  struct Case {
    const char* content;
    const char* sent;  // nullptr: a fresh id replaces the content
  };
  const Case cases[] = {
      {"  abc-def \n", "abc-def"},
      {"not a uuid at all", "not a uuid at all"},
      {"\xc3\xa9t\xc3\xa9", "\\u00e9t\\u00e9"},
      {" \n\t ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    LoopbackServer server;
    use_service(server.url());
    zelvo::testing::write_file(install_id_file(), c.content);
    emit_funnel_event("review");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reqs[0].body, m, std::regex(R"re("install_id": "([^"]*)")re")));
    std::string file_now = zelvo::testing::read_file(install_id_file());
    if (c.sent) {
      EXPECT_EQ(m[1].str(), c.sent);
      EXPECT_EQ(file_now, c.content) << "a usable id must not be rewritten";
    } else {
      EXPECT_TRUE(std::regex_match(file_now, kUuid4)) << file_now;
      EXPECT_EQ(m[1].str(), file_now);
    }
  }
}

TEST_F(TelemetryTest, UnusableInstallIdFileMeansNoEventAndNoChange) {
  LoopbackServer server;
  use_service(server.url());
  const std::string too_large(detail::kMaxInstallIdBytes + 1, 'a');
  for (const std::string& content : {std::string("\xff\xfe id"), too_large}) {
    zelvo::testing::write_file(install_id_file(), content);
    EXPECT_FALSE(get_or_create_install_id().has_value());
    emit_funnel_event("review");
    EXPECT_EQ(zelvo::testing::read_file(install_id_file()), content);
  }
  // A file of exactly the cap is still read.
  zelvo::testing::write_file(install_id_file(), std::string(detail::kMaxInstallIdBytes, 'b'));
  EXPECT_EQ(get_or_create_install_id(), std::string(detail::kMaxInstallIdBytes, 'b'));

  // The install-id path is a directory.
  fs::remove(install_id_file());
  fs::create_directories(install_id_file());
  emit_funnel_event("review");
  EXPECT_TRUE(fs::is_directory(install_id_file()));

  // The configuration directory cannot be created: ~/.config is a file.
  fs::remove_all(home_ / ".config");
  zelvo::testing::write_file(home_ / ".config", "");
  emit_funnel_event("review");
  EXPECT_TRUE(fs::is_regular_file(home_ / ".config"));

  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TelemetryTest, SkippedEventsTouchNeitherFileNorNetwork) {
  LoopbackServer server;
  use_service(server.url());
  {
    ScopedEnv off(TELEMETRY_OFF_ENV, " 1\n");
    emit_funnel_event("review");
    emit_after_review();
  }
  detail::settings().client = nullptr;
  emit_funnel_event("review");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(home_ / ".config"));

  // No home directory: no event, no file anywhere, no error.
  detail::settings() = detail::load_settings(std::nullopt);
  detail::settings().funnel_url = server.url() + "/funnel/event";
  EXPECT_FALSE(get_or_create_install_id().has_value());
  emit_after_review();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(TelemetryTest, ErrorStatusAndRedirectAreIgnoredAndNotFollowed) {
  LoopbackServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/funnel/event") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    } else {
      res.status = 500;
      res.set_content("server exploded", "text/plain");
    }
  });
  use_service(server.url());
  std::string out;
  emit_quietly(&out);
  use_service(server.url() + "/broken");
  emit_quietly(&out);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/funnel/event");
  EXPECT_EQ(reqs[1].path, "/broken/funnel/event");
  EXPECT_EQ(out, "");
}

// The bounds the tests give a wait and the whole request instead of the
// real 5 s and 8 s, how late a bound may fire on a busy machine, and how
// early it may seem to fire (the client's timer and ours differ by a
// fraction of a millisecond, which a count of whole milliseconds rounds down).
constexpr milliseconds kShortWait{500};
constexpr milliseconds kShortTotal{1500};
constexpr milliseconds kSlack{2000};
constexpr milliseconds kClockSkew{20};

TEST_F(TelemetryTest, ServerDownReturnsAtOnce) {
  int port;
  {
    SilentListener closed;
    port = closed.port();
  }  // nothing listens there any more
  use_service("http://127.0.0.1:" + std::to_string(port));
  std::string out;
  EXPECT_LT(emit_quietly(&out), kSlack);
  EXPECT_EQ(out, "");
  // The id was minted before the request; it stays for the next event.
  EXPECT_TRUE(fs::is_regular_file(install_id_file()));
}

// The wait for the reply ends at the wait bound, long before the whole
// request's bound (left at its real 8 s here).
TEST_F(TelemetryTest, ServerThatNeverAnswersIsCutOffAtTheWaitBound) {
  SilentListener silent;
  use_service("http://127.0.0.1:" + std::to_string(silent.port()));
  detail::settings().wait_timeout = kShortWait;
  std::string out;
  milliseconds took = emit_quietly(&out);
  EXPECT_GE(took, kShortWait - kClockSkew);
  EXPECT_LT(took, kShortWait + kSlack);
  EXPECT_TRUE(silent.has_pending_connection()) << "the client never connected";
  EXPECT_EQ(out, "");
}

// A reply that comes within the wait bound is waited for.
TEST_F(TelemetryTest, SlowReplyWithinTheWaitBoundIsWaitedFor) {
  static constexpr milliseconds kPause{400};
  LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(kPause);
    res.set_content("ok", "text/plain");
  });
  use_service(server.url());
  detail::settings().wait_timeout = milliseconds(3000);
  milliseconds took = emit_quietly();
  EXPECT_GE(took, kPause);
  EXPECT_LT(took, milliseconds(3000)) << "the reply was not taken when it came";
  EXPECT_EQ(server.requests().size(), 1u);
}

// Each byte restarts the wait, so a server that sends one now and then is
// ended by the bound on the whole request instead.
TEST_F(TelemetryTest, TricklingServerCannotHoldTheCallerPastTheTotalBound) {
  std::atomic<bool> stop{false};
  const auto give_up = steady_clock::now() + SilentListener::kWatchdog;
  LoopbackServer server([&stop, give_up](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&stop, give_up](std::size_t, httplib::DataSink& sink) {
      if (stop || steady_clock::now() > give_up || !sink.write("x", 1)) return false;
      std::this_thread::sleep_for(milliseconds(100));
      return true;
    });
  });
  use_service(server.url());
  detail::settings().wait_timeout = kShortWait;
  detail::settings().request_timeout = kShortTotal;
  std::string out;
  milliseconds took = emit_quietly(&out);
  stop = true;
  EXPECT_GE(took, kShortTotal - kClockSkew) << "a wait bound cut off a server that kept sending";
  EXPECT_LT(took, kShortTotal + kSlack);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(out, "");
}

TEST_F(TelemetryTest, SpeaksOnlyHttpAndHttps) {
  SilentListener listener;
  for (const char* scheme : {"dict", "telnet", "gopher"}) {
    use_service(std::string(scheme) + "://127.0.0.1:" + std::to_string(listener.port()));
    emit_funnel_event("review");
  }
  EXPECT_FALSE(listener.has_pending_connection());
}

TEST_F(TelemetryTest, UntrustedCertificateStopsTheEvent) {
  TempDir certs("certs");
  auto made = base::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                 certs / "key.pem", "-out", certs / "cert.pem"});
  if (!made.started || made.exit_code != 0) GTEST_SKIP() << "openssl cannot make a test certificate";

  httplib::SSLServer server((certs / "cert.pem").c_str(), (certs / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> seen{0};
  server.Post(".*", [&seen](const httplib::Request&, httplib::Response&) { ++seen; });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  wait_until_running(server);

  use_service("https://127.0.0.1:" + std::to_string(port));
  std::string out;
  emit_quietly(&out);
  server.stop();
  serving.join();
  EXPECT_EQ(seen.load(), 0) << "the event went to a server whose certificate is not trusted";
  EXPECT_EQ(out, "");
}

#endif  // ZELVO_HAVE_HTTPLIB

}  // namespace
}  // namespace zelvo::signals
