// The one network primitive of the feed layer: a single GET through libcurl.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/fd.hpp"
#include "quorvel/core/compat.hpp"
#include "quorvel/core/updater/feed.hpp"

namespace quorvel::core::updater::feed {
namespace {

// Guards the optional test settings, which set_http_test_settings writes and fetch_https reads
// from any thread.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
// An empty value means fetch_https uses the client's default certificate store and proxy handling.
std::optional<detail::HttpTestSettings>& settings() {
  static std::optional<detail::HttpTestSettings> s;
  return s;
}

// The failure's own text is kept as the cause too.
[[noreturn]] void network(const std::string& what, std::exception_ptr cause = nullptr) {
  // With no cause given, the cause is a runtime_error holding the same text, so callers that
  // inspect the cause always find one.
  if (!cause) cause = std::make_exception_ptr(std::runtime_error(what));
  throw FeedError("network: " + what, std::move(cause));
}

}  // namespace

// Credentials written into a feed address never reach an error message (and
// so never the state file or the panel).
std::string detail::shown_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t host = scheme_end + 3;
  const size_t end = url.find_first_of("/?#", host);
  // When no '/', '?' or '#' follows, end stays npos and substr takes the rest of the text as the
  // authority.
  const std::string_view authority = url.substr(host, end == std::string_view::npos ? end : end - host);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + "***" + std::string(url.substr(host + at));
}

namespace {

using detail::shown_url;

[[noreturn]] void throw_http_status(long status, const std::string& url) {
  throw FeedError("http " + std::to_string(status) + ": " + shown_url(url),
                  std::make_exception_ptr(std::runtime_error("HTTP Error " + std::to_string(status))));
}

// Bytes 0x00 to 0x20 are skipped only at the front; tabs and newlines are removed anywhere.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme as a standard URL splitter sees it, in lower case; empty when
// the address has none.
std::string scheme_of(std::string_view url) {
  std::size_t b = 0;
  while (b < url.size() && is_c0_or_space(url[b])) ++b;
  std::string s;
  for (char c : url.substr(b))
    if (c != '\t' && c != '\r' && c != '\n') s += c;
  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return "";
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return "";
  }
  std::string scheme = s.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file: address ("file:///p", "file://localhost/p", "file:/p").
std::string file_path(const std::string& url) {
  std::string_view rest(url);
  // _http_get calls this only after scheme_of found "file", so a ':' exists and the prefix up to
  // it is dropped.
  rest.remove_prefix(rest.find(':') + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") network("file not on local host: " + std::string(host));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Query and fragment are cut before decoding, so an encoded "%3F" still ends up as '?' inside
  // the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only well-formed escapes are decoded; "%zz" or a '%' too near the end is kept literally.
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.empty()) network("no file named in " + shown_url(url));
  // The system would stop the path at a NUL and open another file.
  if (path.find('\0') != std::string::npos) network("embedded null byte in " + shown_url(url));
  return path;
}

// Example: errno 2 on "/p" gives "[Errno 2] " followed by strerror's text and ": '/p'".
std::string os_error(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// A local feed file; never opens a FIFO or device for reading.
std::string read_local(const std::string& url) {
  std::string path = file_path(url);
  base::UniqueFd fd;
  do {
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer; fstat then refuses anything
    // that is not a regular file.
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  } while (!fd && errno == EINTR);
  if (!fd) {
    int err = errno;
    network(os_error(err, path), std::make_exception_ptr(std::system_error(err, std::generic_category(), path)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) network(os_error(errno, path));
  if (S_ISDIR(st.st_mode)) network(os_error(EISDIR, path));
  if (!S_ISREG(st.st_mode)) network("not a regular file: '" + path + "'");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) network(os_error(errno, path));
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    // Checked after each chunk, so reading stops within one 64 KiB chunk past the limit.
    if (out.size() > detail::MAX_BODY_BYTES) network("response too large");
  }
  return out;
}

// One Transfer is shared by the three callbacks through their user pointer; fetch_https reads its
// flags after the transfer ends.
struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
  bool stalled = false;
  long error_status = 0;  // a final status outside 200-299, its body not read
  // Activity seen so far (bytes either way, header bytes, connected) and
  // when it last grew: a transfer idle for the time-out ends.
  curl_off_t activity = 0;
  // Counted by on_header because the progress counters do not include header bytes.
  curl_off_t header_bytes = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Returning less than the given size makes libcurl abort the transfer. A blank line ends every
// header block, including a redirect's, whose status is below 400 and so passes.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->header_bytes += static_cast<curl_off_t>(size * n);
  // At the end of a head with a 4xx/5xx status the answer is known: its
  // body, however it arrives or stalls, must not turn it into another failure.
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t->error_status = status;
      return 0;
    }
  }
  return size * n;
}

// Any change in the activity sum restarts the idle clock. Example: if the sum stays at 500 for
// TIMEOUT_SECONDS, returning 1 aborts the transfer and marks it stalled. The +1 counts a finished
// TLS handshake as activity.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t connected = 0;
  curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &connected);
  curl_off_t activity = dlnow + ulnow + t->header_bytes + (connected > 0 ? 1 : 0);
  auto now = std::chrono::steady_clock::now();
  if (activity != t->activity) {
    t->activity = activity;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= std::chrono::duration<double>(detail::TIMEOUT_SECONDS)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's body never comes here (the client skips it); this is the
  // body of a final status outside 200-299 (a 3xx without a target).
  if (status < 200 || status > 299) {
    t->error_status = status;
    return 0;
  }
  // Checked before appending, so the body never exceeds MAX_BODY_BYTES.
  if (t->body.size() + size * n > detail::MAX_BODY_BYTES) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::string fetch_https(const std::string& url) {
  // A function-local static, so global init runs once, on the first fetch.
  static CurlGlobal global;
  std::optional<detail::HttpTestSettings> test;
  {
    std::lock_guard<std::mutex> lock(settings_mutex());
    // Copied under the lock, so a concurrent change cannot alter the settings in the middle of a
    // transfer.
    test = settings();
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) network("cannot start the HTTP client");
  Transfer t;
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  const long timeout_ms = static_cast<long>(detail::TIMEOUT_SECONDS * 1000);
  CURLcode set = CURLE_OK;
  // After the first failed setopt the rest are skipped, and that first error is reported once.
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, o, v);
  };
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well, so a redirect to http or file fails.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, static_cast<long>(detail::MAX_REDIRECTS));
  opt(CURLOPT_USERAGENT, detail::USER_AGENT);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Must be 0, or the progress callback, and with it the stall time-out, never runs.
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &t);
  // The idle limit applies through on_progress; this is a separate hard limit on the whole
  // transfer.
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(detail::DEADLINE_SECONDS * 1000));
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &t);
  if (test) {
    opt(CURLOPT_CAINFO, test->ca_file.c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    opt(CURLOPT_NOPROXY, "*");
  }
  if (set != CURLE_OK) network(curl_easy_strerror(set));

  CURLcode rc = curl_easy_perform(c);
  // Each callback abort also makes rc fail with generic text, so the recorded cause is checked
  // first: status, size, then stall.
  if (t.error_status) throw_http_status(t.error_status, url);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.too_large) network("response too large");
  if (t.stalled) network("timed out: nothing received for " + std::to_string(static_cast<int>(detail::TIMEOUT_SECONDS)) + " s");
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    network(detail);
  }
  // Catches a non-2xx answer whose body was empty, so that on_body never ran.
  if (status < 200 || status > 299) throw_http_status(status, url);
  return std::move(t.body);
}

}  // namespace

namespace detail {
// Passing nullopt restores the default certificates and proxy behaviour.
void set_http_test_settings(std::optional<HttpTestSettings> s) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  settings() = std::move(s);
}
}  // namespace detail

std::string _http_get(const std::string& url) {
  const std::string scheme = scheme_of(url);
  const auto allow = compat::env_with_fallback("QUORVEL_UPDATE_ALLOW_LOCAL_FEED", "WYK_UPDATE_ALLOW_LOCAL_FEED");
  // Only the exact value "1" allows local feeds.
  const bool local_ok = allow && *allow == "1";
  if (scheme == "file") {
    if (!local_ok) throw FeedRefused("file:// feed rejected: " + shown_url(url));
    return read_local(url);
  }
  // Every other scheme, including http and an address with no scheme, is refused with FeedRefused
  // rather than a network FeedError.
  if (scheme != "https") throw FeedRefused("non-https feed rejected: " + shown_url(url));
  return fetch_https(url);
}

}  // namespace quorvel::core::updater::feed
