/*
 * Serves HTTPS on loopback for tests. One process-wide Pki builds a trusted CA, a second unrelated
 * CA and three leaf certificates that share one key, and writes the trusted CA to ca.pem for
 * clients. Each HttpsServer binds a kernel-chosen port, picks its leaf from ServerCert, and
 * handles one connection at a time on its own thread: it reads the request head, records it, and
 * answers with the reply registered for that exact target, or 404. A reply can be raw bytes, or a
 * body that is cut short, reset or stalled. The destructor writes to the stop pipe, which wakes
 * both serve and hold.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "support/temp_home.hpp"

namespace testsupport {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("https fixture: " + what); }

EVP_PKEY* new_key() {
  // An EC P-256 key; failure throws.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) fail("key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the issuer and the subject lets extensions such as the subject key identifier ("hash")
  // be computed without a configuration database.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer (self-signed when null).
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san, bool is_ca) {
  // A static counter gives every certificate a distinct serial number.
  static long serial = 1;
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago, which tolerates small clock differences, for seven days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (is_ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    add_ext(x, signer, NID_subject_alt_name, san);
  }
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  // Signed with the issuer's key, or with its own key when self-signed.
  if (!X509_sign(x, issuer ? issuer_key : key, EVP_sha256())) fail("signing");
  return x;
}

struct Pki {
  TempDir dir{"quorvel-https"};
  std::filesystem::path ca_pem;
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* other_ca_key = nullptr;
  X509* other_ca = nullptr;
  EVP_PKEY* leaf_key = nullptr;
  X509* trusted = nullptr;
  X509* untrusted = nullptr;
  X509* wrong_host = nullptr;

  Pki() {
    ca_key = new_key();
    ca = make_cert(ca_key, "Quorvel Test CA", nullptr, nullptr, nullptr, true);
    other_ca_key = new_key();
    other_ca = make_cert(other_ca_key, "Untrusted Test CA", nullptr, nullptr, nullptr, true);
    leaf_key = new_key();
    trusted = make_cert(leaf_key, "127.0.0.1", ca, ca_key, "IP:127.0.0.1,DNS:localhost", false);
    untrusted = make_cert(leaf_key, "127.0.0.1", other_ca, other_ca_key, "IP:127.0.0.1,DNS:localhost", false);
    wrong_host = make_cert(leaf_key, "other.invalid", ca, ca_key, "DNS:other.invalid", false);
    ca_pem = dir / "ca.pem";
    FILE* f = std::fopen(ca_pem.c_str(), "w");
    if (!f || !PEM_write_X509(f, ca)) fail("writing the CA file");
    std::fclose(f);
  }
};

Pki& pki() {
  // Built once on first use, including through ca_file(), and shared by every server in the
  // process.
  static Pki p;
  return p;
}

// Header names compare case-insensitively.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other status gets the generic phrase "Status".
    default: return "Status";
  }
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // Each write is capped at 64 KiB so the length fits an int; any failed write returns false.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return std::nullopt;
}

const std::filesystem::path& HttpsServer::ca_file() { return pki().ca_pem; }

HttpsServer::HttpsServer(ServerCert cert) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  Pki& p = pki();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) fail("SSL_CTX_new");
  ctx_ = ctx;
  X509* leaf = cert == ServerCert::trusted ? p.trusted : cert == ServerCert::untrusted ? p.untrusted : p.wrong_host;
  // The untrusted leaf is sent with the other CA; the trusted and wrong-host leaves are sent with
  // the trusted CA.
  X509* chain_ca = cert == ServerCert::untrusted ? p.other_ca : p.ca;
  if (SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, p.leaf_key) != 1) fail("server key");
  // The context takes over one reference to an extra chain certificate, so a reference is added
  // for the shared CA first.
  X509_up_ref(chain_ca);
  SSL_CTX_add_extra_chain_cert(ctx, chain_ca);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0, left by the zeroed address, makes the kernel pick a free port, which getsockname then
  // reports.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    fail("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe");
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  char c = 'x';
  // One byte on the pipe wakes serve's poll and any hold in progress; the join comes before the
  // descriptors are closed.
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::on(const std::string& target, HttpReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // A later reply for the same target replaces the earlier one.
  replies_[target] = std::move(reply);
}

std::string HttpsServer::url(std::string_view target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void HttpsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping takes precedence over a pending connection.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The connection is handled completely before the next accept.
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  // Waits until the client closes (or the server stops).
  auto hold = [&](SSL* ssl) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      char buf[4096];
      // Incoming data is discarded; end of stream or an error ends the hold.
      if (ssl ? SSL_read(ssl, buf, sizeof buf) <= 0 : ::read(fd, buf, sizeof buf) <= 0) return;
    }
  };
  // With silent_, the client gets no TLS handshake and no bytes; the connection is only held open.
  if (silent_) {
    hold(nullptr);
    return;
  }
  // Ten-second socket timeouts make reads and writes fail instead of blocking this thread forever
  // on a client that stopped.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, or 64 KiB; any body is not read.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  std::size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is "/x".
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) {
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // A blank line ends the headers.
    if (e == std::string::npos || e == pos) break;
    std::string h = head.substr(pos, e - pos);
    std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      // Leading spaces of a value are dropped: "Host:  a" gives "a".
      std::size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    }
    pos = e + 2;
  }
  if (req.method.empty()) {  // the client gave up before asking (a certificate it refused)
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  HttpReply reply{.status = 404, .body = "not found"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    // Matching uses the whole target, query string included.
    if (auto it = replies_.find(req.target); it != replies_.end()) reply = it->second;
  }
  if (reply.raw) {
    // A raw reply goes out exactly as given, with no status line or headers added.
    write_all(ssl, *reply.raw);
  } else {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (reply.content_length) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    // What is sent of the body: all of it, or, cut, its first half.
    const bool cut = reply.reset || reply.cut || reply.stall;
    // A cut body is its first half: "abcdef" sends "abc".
    const std::string part = cut ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    std::string sent = part;
    if (reply.chunked) {
      sent.clear();
      for (std::size_t at = 0; at < part.size(); at += 1000) {
        const std::string piece = part.substr(at, 1000);
        char size[32];
        // When cut, the last chunk's size line still says 1000 (hex 3e8) and no CRLF follows it. A
        // 1500-byte part therefore sends one whole chunk of 1000, then a chunk that announces 1000
        // but carries 500 bytes.
        std::snprintf(size, sizeof size, "%zx\r\n", cut && at + 1000 >= part.size() ? std::size_t{1000} : piece.size());
        sent += size + piece + (cut && at + 1000 >= part.size() ? "" : "\r\n");
      }
      // Only a whole body ends with the terminating zero-size chunk.
      if (!cut) sent += "0\r\n\r\n";
    }
    if (reply.cut) {
      write_all(ssl, out + sent);
    } else if (reply.reset) {
      write_all(ssl, out + sent);
      // A reset on the way: once the client has had what came before it,
      // the connection ends with RST (no TLS close, no FIN).
      ::usleep(200'000);
      // Lingering on with a zero timeout makes close send RST instead of FIN.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      // Freed without SSL_shutdown, so no TLS close_notify goes out.
      SSL_free(ssl);
      ERR_clear_error();
      return;  // the caller's close sends the RST
    } else if (reply.stall) {
      write_all(ssl, out + sent);
      // After half the body, waits until the client hangs up or the server stops.
      hold(ssl);
    } else {
      write_all(ssl, out + sent);
    }
  }
  // Sends the TLS close_notify before the caller closes the socket.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace testsupport
