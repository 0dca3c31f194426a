// Adoption events: one small JSON POST to the maker's service per event,
// sent on the caller's thread, best-effort and silent.
//
// An event carries its type, the install id, an empty "key" and the time of
// sending in whole Unix seconds; nothing about the user, the repository or
// the review. Nothing here writes to standard output, standard error or a
// log channel, and emit_funnel_event never throws.
//
// Configuration:
//   ZELVO_TELEMETRY_OFF  read at every event; exactly "1" (white space around
//                        it ignored) switches events off. With events off the
//                        install-id file is neither read nor created.
//
// Events go to <base>/funnel/event, where <base> is fixed when the program is
// built (the CMake cache variable ZELVO_SERVICE_URL). Nothing at run time,
// no environment variable and no file, changes it: a process that can set a
// variable for a review must not be able to send its events elsewhere. Tests
// reach a loopback server by passing its address to load_settings.
//
// The install id lives in ~/.config/zelvo/install_id: a random version-4 UUID
// minted by the first event and reused by every later one. Without a home
// directory there is no install id and so no event.
//
// Request safety: TLS certificates and host names are verified, redirects
// are not followed, only http and https are spoken, the reply is discarded
// unread. The connection must be made within 3 s; after that no wait for the
// server (sending the request, waiting for and reading the reply) may last
// 5 s, and the whole request ends within 8 s, so neither a silent nor a
// trickling server can hold a finished review for longer.
//
// libcurl is loaded with the first event that gets past the opt-out switch,
// not when the program starts (see libcurl.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::signals {

// The event types of the system's vocabulary.
inline constexpr std::string_view EVENT_REVIEW = "review";
inline constexpr std::string_view EVENT_INSTALL = "install";

inline constexpr std::string_view FUNNEL_PATH = "/funnel/event";
inline constexpr const char* TELEMETRY_OFF_ENV = "ZELVO_TELEMETRY_OFF";

// Whether adoption events may be sent: false exactly when ZELVO_TELEMETRY_OFF,
// stripped of white space, is "1".
bool is_telemetry_enabled();

// The install id: the trimmed content of the install-id file, or a fresh
// version-4 UUID stored there when the file is missing or blank. Nothing when
// there is no home directory, the file cannot be read (not UTF-8, larger than
// kMaxInstallIdBytes, a directory, no permission) or a new id cannot be
// stored. Never throws.
std::optional<std::string> get_or_create_install_id();

// Sends the adoption event `event_type`. Skipped silently when telemetry is
// off, libcurl cannot be loaded, or no install id can be had; every failure
// of the request (refused, timed out, TLS, error status) is swallowed.
void emit_funnel_event(std::string_view event_type) noexcept;

// The endpoint events are posted to.
const std::string& funnel_url();

namespace detail {

struct Libcurl;

inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
// Any further wait: the longest the server may go without taking or sending
// a byte once connected.
inline constexpr std::chrono::milliseconds kWaitTimeout{5000};
// The whole request, connection included, however the server paces it.
inline constexpr std::chrono::milliseconds kRequestTimeout{8000};
// An install-id file larger than this is treated as unreadable.
inline constexpr std::size_t kMaxInstallIdBytes = 4096;

// What the module fixes when it is first used.
struct Settings {
  std::string funnel_url;
  std::optional<std::string> install_id_file;  // nothing without a home directory
  const Libcurl* client = nullptr;              // nothing: no HTTP client, events are off
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds wait_timeout = kWaitTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// Builds the settings for `home` and the service at the build's base address,
// loading libcurl if it is not loaded yet.
Settings load_settings(const std::optional<std::string>& home);
// The same for the service at `service_base` (a loopback server in tests).
Settings load_settings(const std::optional<std::string>& home, std::string_view service_base);
// The process's settings, loaded from the home directory on first use. Tests
// may replace them (a loopback address, a short time-out).
Settings& settings();

// A new random version-4 UUID in its 36-character lower-case text form.
// Throws base::OSError when the system's random source fails.
std::string new_uuid4();

}  // namespace detail

}  // namespace zelvo::signals
