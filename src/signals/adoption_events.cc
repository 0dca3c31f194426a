#include "signals/adoption_events.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/value.h"

#ifdef ZELVO_HAVE_CURL
#include "signals/libcurl.h"
#endif

#ifndef ZELVO_DEFAULT_SERVICE_URL
#define ZELVO_DEFAULT_SERVICE_URL "https://service.zelvo.invalid"
#endif

namespace zelvo::signals {

namespace {

#ifdef ZELVO_HAVE_CURL

// The reply body is never looked at and must never reach standard output
// (libcurl's default writes it there).
std::size_t discard_reply(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

// The bound on each wait after connecting: any byte that moves either way,
// a reply header included, starts the wait anew; a wait that reaches the
// bound aborts the request.
struct WaitClock {
  std::chrono::milliseconds bound;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
};

int on_progress(void* clock_ptr, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* clock = static_cast<WaitClock*>(clock_ptr);
  auto now = std::chrono::steady_clock::now();
  if (down + up != clock->moved) {
    clock->moved = down + up;
    clock->last_move = now;
    return 0;
  }
  return now - clock->last_move >= clock->bound ? 1 : 0;
}

std::size_t on_reply_header(char*, std::size_t size, std::size_t nmemb, void* clock_ptr) {
  static_cast<WaitClock*>(clock_ptr)->last_move = std::chrono::steady_clock::now();
  return size * nmemb;
}

// How often a request in progress is looked at when nothing happens, so that
// a wait ends close to its bound.
constexpr int kPollSliceMs = 50;

// One POST of `body` as JSON to the funnel endpoint. The outcome (transport
// error or status) is deliberately ignored. Sends nothing unless every safety
// setting was accepted.
void post_json(const detail::Settings& s, const std::string& body) {
  const detail::Libcurl& curl = *s.client;
  auto cleanup_easy = [&curl](CURL* h) { curl.easy_cleanup(h); };
  auto free_list = [&curl](curl_slist* l) { curl.slist_free_all(l); };
  auto cleanup_multi = [&curl](CURLM* m) { curl.multi_cleanup(m); };

  std::unique_ptr<CURL, decltype(cleanup_easy)> handle(curl.easy_init(), cleanup_easy);
  if (!handle) return;
  std::unique_ptr<curl_slist, decltype(free_list)> headers(curl.slist_append(nullptr, "Content-Type: application/json"),
                                                           free_list);
  if (!headers) return;
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!curl.slist_append(headers.get(), "Expect:")) return;

  WaitClock clock{s.wait_timeout};
  CURL* c = handle.get();
  auto set = [&curl, c](CURLoption option, auto value) { return curl.easy_setopt(c, option, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, s.funnel_url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  ok = ok && set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
  ok = ok && set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  ok = ok && set(CURLOPT_FOLLOWLOCATION, 0L);
  ok = ok && set(CURLOPT_SSL_VERIFYPEER, 1L);
  ok = ok && set(CURLOPT_SSL_VERIFYHOST, 2L);
  ok = ok && set(CURLOPT_NOSIGNAL, 1L);
  ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  ok = ok && set(CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  ok = ok && set(CURLOPT_NOPROGRESS, 0L);
  ok = ok && set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  ok = ok && set(CURLOPT_XFERINFODATA, static_cast<void*>(&clock));
  ok = ok && set(CURLOPT_HEADERFUNCTION, &on_reply_header);
  ok = ok && set(CURLOPT_HEADERDATA, static_cast<void*>(&clock));
  ok = ok && set(CURLOPT_WRITEFUNCTION, &discard_reply);
  ok = ok && set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  ok = ok && set(CURLOPT_HTTPHEADER, headers.get());
  ok = ok && set(CURLOPT_POST, 1L);
  ok = ok && set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  ok = ok && set(CURLOPT_POSTFIELDS, body.c_str());
  if (!ok) return;

  std::unique_ptr<CURLM, decltype(cleanup_multi)> multi(curl.multi_init(), cleanup_multi);
  if (!multi || curl.multi_add_handle(multi.get(), c) != CURLM_OK) return;
  // libcurl ends the request itself at either bound (the progress callback
  // aborts a wait that is too long); this loop only gives it the chance to
  // look often enough.
  int running = 1;
  while (curl.multi_perform(multi.get(), &running) == CURLM_OK && running > 0) {
    if (curl.multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) break;
  }
  curl.multi_remove_handle(multi.get(), c);
}

const detail::Libcurl* http_client() { return detail::libcurl(); }

#else

const detail::Libcurl* http_client() { return nullptr; }
void post_json(const detail::Settings&, const std::string&) {}

#endif

std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

Settings load_settings(const std::optional<std::string>& home) {
  return load_settings(home, ZELVO_DEFAULT_SERVICE_URL);
}

Settings load_settings(const std::optional<std::string>& home, std::string_view service_base) {
  Settings s;
  s.funnel_url = without_trailing_slashes(service_base) + std::string(FUNNEL_PATH);
  if (home && !home->empty()) {
    s.install_id_file = (std::filesystem::path(*home) / ".config" / "zelvo" / "install_id").string();
  }
  s.client = http_client();
  return s;
}

Settings& settings() {
  static Settings s = load_settings(base::home_dir());
  return s;
}

std::string new_uuid4() {
  unsigned char b[16];
  base::random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    base::append_hex(out, b[i], 2);
  }
  return out;
}

}  // namespace detail

const std::string& funnel_url() { return detail::settings().funnel_url; }

bool is_telemetry_enabled() {
  const char* v = std::getenv(TELEMETRY_OFF_ENV);
  return base::py_strip(v ? v : "") != "1";
}

std::optional<std::string> get_or_create_install_id() {
  try {
    const auto& file = detail::settings().install_id_file;
    if (!file) return std::nullopt;

    struct stat st {};
    if (::stat(file->c_str(), &st) == 0) {
      // One byte over the cap tells a too-large file from one that just fits.
      auto content = base::read_file_capped(*file, detail::kMaxInstallIdBytes + 1);
      if (!content || content->size() > detail::kMaxInstallIdBytes) return std::nullopt;
      if (!base::is_valid_utf8(*content)) return std::nullopt;
      std::string_view id = base::py_strip(*content);
      if (!id.empty()) return std::string(id);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::nullopt;
    }

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*file).parent_path(), ec);
    if (ec) return std::nullopt;
    std::string id = detail::new_uuid4();
    base::write_file(*file, id);
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void emit_funnel_event(std::string_view event_type) noexcept {
  try {
    if (!is_telemetry_enabled()) return;
    const detail::Settings& s = detail::settings();
    if (!s.client) return;
    std::optional<std::string> install_id = get_or_create_install_id();
    if (!install_id || install_id->empty()) return;

    base::Value body = base::Value::object();
    body["event_type"] = std::string(event_type);
    body["install_id"] = *install_id;
    body["key"] = "";
    body["ts"] = unix_seconds_now();
    post_json(s, base::json_dumps_line(body));
  } catch (const std::exception&) {
    // Best effort: a failed event never reaches the caller.
  }
}

}  // namespace zelvo::signals
