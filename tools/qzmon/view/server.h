// The viewer's web server (cpp-httplib): one embedded page, its telemetry as
// server-sent events, the camera frames by per-client latest-frame polling,
// and the control actions.
//
// Access rules (see README, "qzmon view"):
//  - Bound to a loopback address, requests must name a loopback host (a page
//    of another site reaching 127.0.0.1 through a rebound name is refused).
//  - Bound beyond loopback, every request carries the token: once as
//    ?token=..., which sets a cookie, then the cookie.
//  - State changes only by POST, with the token in the X-QZ-Token header
//    (the page has it; a page of another site cannot send it), and an Origin,
//    when given, naming this server.
//  - Only the routes below exist; nothing a request names reaches the file
//    system. Request heads and bodies, the time to send them, connections
//    and event clients are bounded (ServerOptions); no answer repeats what
//    the request carried.
#ifndef QZVIEW_SERVER_H
#define QZVIEW_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace qzview {

class Feed;

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 8080;    // 0: any free port
  std::string token;  // empty: a new random one
  // Requests are read in full (head and body, within the bounds below) before
  // a worker serves them, so a client that is slow to send holds no worker.
  int max_connections = 32;  // requests served at once (workers)
  int max_waiting = 128;     // connections idle or sending a request; beyond, the longest waiting is dropped
  int max_event_clients = 8;  // more get 503
  std::size_t max_head = 32 * 1024;    // request line and header lines, bytes (more: 431)
  std::size_t max_header_lines = 100;  // (more: 431)
  std::size_t max_body = 16 * 1024;    // however the body is framed (more: 413)
  std::chrono::milliseconds request_timeout{5000};  // a request's first byte to its last (then 408)
  std::chrono::milliseconds idle_timeout{10000};    // a connection with no request begun is closed
  std::chrono::milliseconds write_timeout{5000};    // a response that makes no progress is dropped
  std::chrono::milliseconds frame_wait{1000};       // longest wait for a newer frame
  // More routes (tests add the simulator's logs), under the same rules.
  std::function<void(httplib::Server&)> extra_routes;
};

// 127.0.0.0/8, ::1, ::ffff:127.x.x.x or "localhost" (any case, with or without
// the trailing dot of a fully qualified name).
bool is_loopback_host(const std::string& host);

class Server {
 public:
  Server(Feed& feed, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves on a thread of its own; false with `error` set.
  bool start(std::string& error);
  void stop();

  int port() const;
  bool token_required() const;
  const std::string& token() const;
  // The address to open; `host` replaces a wildcard bind address.
  std::string address(const std::string& host) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qzview

#endif  // QZVIEW_SERVER_H
