#pragma once
// Test fixture: a real HTTPS server on 127.0.0.1 with scripted replies.
//
// Certificates are made when first needed, once per process: a test CA
// (ca_file(), the only authority a client under test should trust), a leaf
// for 127.0.0.1 and localhost signed by it, a leaf signed by a second CA that
// nobody trusts, and a leaf of the test CA for another host name. One thread
// serves the connections one after another; each gets one reply and is
// closed ("Connection: close").
//
//   testsupport::HttpsServer srv;
//   srv.on("/feed.json", {.body = R"({"info": {"version": "1.0"}})"});
//   fetch(srv.url("/feed.json"));
//   srv.requests()[0].header("User-Agent");
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // false: no Content-Length; the body ends when the connection closes.
  bool content_length = true;
  // Send the head and half the body, then nothing more until the client gives up.
  bool stall = false;
  // Send the head and half the body, then reset the connection (RST): a
  // transfer cut short on the way.
  bool reset = false;
  // Sent with "Transfer-Encoding: chunked", in chunks of 1000 bytes (no
  // Content-Length); with reset or cut, the stream ends inside a chunk.
  bool chunked = false;
  // Send the head and half the body, then close the connection properly:
  // a body shorter than the length announced.
  bool cut = false;
  // Sent as they are instead of a status line, headers and body.
  std::optional<std::string> raw;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  // The first header of that name (any case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

enum class ServerCert {
  trusted,     // signed by the test CA, for 127.0.0.1 and localhost
  untrusted,   // for 127.0.0.1, signed by a CA nobody trusts
  wrong_host,  // signed by the test CA, for another host name only
};

class HttpsServer {
 public:
  explicit HttpsServer(ServerCert cert = ServerCert::trusted);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // The reply for a request target (path and query as sent). Unknown
  // targets get 404.
  void on(const std::string& target, HttpReply reply);
  // From now on connections are accepted and then left silent (no TLS
  // handshake, no reply) until the client closes them.
  void go_silent() { silent_ = true; }

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + target.
  std::string url(std::string_view target) const;
  std::vector<HttpRequest> requests() const;

  // PEM file of the test CA.
  static const std::filesystem::path& ca_file();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> silent_{false};
  mutable std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace testsupport
