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
//   ZELVO_SERVICE_URL    base address of the service (http or https), read
//                        once on first use; overrides the build-time default
//                        (the CMake cache variable of the same name). Events
//                        go to <base>/funnel/event.
//
// The install id lives in ~/.config/zelvo/install_id: a random version-4 UUID
// minted by the first event and reused by every later one. Without a home
// directory there is no install id and so no event.
//
// Request safety: TLS certificates and host names are verified, redirects
// are not followed, only http and https are spoken, the reply is discarded
// unread, the connection must be made within 3 s and the whole request ends
// within 8 s, so a slow or trickling server cannot hold a finished review.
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
inline constexpr const char* SERVICE_URL_ENV = "ZELVO_SERVICE_URL";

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
// off, no HTTP client is built in, or no install id can be had; every failure
// of the request (refused, timed out, TLS, error status) is swallowed.
void emit_funnel_event(std::string_view event_type) noexcept;

// The endpoint events are posted to.
const std::string& funnel_url();

namespace detail {

inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
// The whole request, connection included: about 5 s after connecting.
inline constexpr std::chrono::milliseconds kRequestTimeout{8000};
// An install-id file larger than this is treated as unreadable.
inline constexpr std::size_t kMaxInstallIdBytes = 4096;

// What the module fixes when it is first used.
struct Settings {
  std::string funnel_url;
  std::optional<std::string> install_id_file;  // nothing without a home directory
  bool have_client = false;                     // the HTTP client is built in and initialised
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// Builds the settings from `home` and the environment as they are now.
Settings load_settings(const std::optional<std::string>& home);
// The process's settings, loaded from the home directory and the environment
// on first use. Tests may replace them (a loopback address, a short time-out).
Settings& settings();

// A new random version-4 UUID in its 36-character lower-case text form.
// Throws base::OSError when the system's random source fails.
std::string new_uuid4();

}  // namespace detail

}  // namespace zelvo::signals
