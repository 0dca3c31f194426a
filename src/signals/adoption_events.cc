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
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/value.h"

#ifdef ZELVO_HAVE_CURL
#include <curl/curl.h>
#endif

#ifndef ZELVO_DEFAULT_SERVICE_URL
#define ZELVO_DEFAULT_SERVICE_URL "https://service.zelvo.invalid"
#endif

namespace zelvo::signals {

namespace {

#ifdef ZELVO_HAVE_CURL

// libcurl's global state, set up once per process.
bool http_client_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The reply body is never looked at and must never reach standard output
// (libcurl's default writes it there).
std::size_t discard_reply(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One POST of `body` as JSON to the funnel endpoint. The outcome (transport
// error or status) is deliberately ignored. Sends nothing unless every safety
// setting was accepted.
void post_json(const detail::Settings& s, const std::string& body) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return;
  // No "Expect: 100-continue" round trip for larger bodies.
  curl_slist* more = curl_slist_append(headers.get(), "Expect:");
  if (!more) return;

  CURL* c = handle.get();
  bool ok = true;
  ok = ok && curl_easy_setopt(c, CURLOPT_URL, s.funnel_url.c_str()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
#endif
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_reply) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK;
  if (!ok) return;
  (void)curl_easy_perform(c);
}

#else

bool http_client_ready() { return false; }
void post_json(const detail::Settings&, const std::string&) {}

#endif

std::string service_base_url() {
  std::string base = ZELVO_DEFAULT_SERVICE_URL;
  if (const char* env = std::getenv(SERVICE_URL_ENV)) {
    std::string_view v = base::py_strip(env);
    if (!v.empty()) base = std::string(v);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

Settings load_settings(const std::optional<std::string>& home) {
  Settings s;
  s.funnel_url = service_base_url() + std::string(FUNNEL_PATH);
  if (home && !home->empty()) {
    s.install_id_file = (std::filesystem::path(*home) / ".config" / "zelvo" / "install_id").string();
  }
  s.have_client = http_client_ready();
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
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
    if (!s.have_client) return;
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
