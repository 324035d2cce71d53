/*
 * Serves the viewer's page, state, events and frames over HTTP and passes control requests on to
 * the feed. The accept loop only hands each socket to the intake, which calls back with one whole
 * request; that runs through httplib's parser, the access check and the routes, read from memory
 * and answered to the socket. Requests run side by side and share the feed, the token, the stop
 * flag and the count of event clients, the last two atomic. Starting binds first, takes the access
 * rules from the bound socket and only then accepts; stopping ends the accept loop before the
 * intake.
 */
#include "server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "assets.h"
#include "feed.h"
#include "intake.h"
#include "output.h"

namespace qzview {
namespace {

constexpr const char* kCookie = "qzview_token";
constexpr const char* kTokenHeader = "X-QZ-Token";
constexpr const char* kTokenPlaceholder = "@QZ_TOKEN@";

using Clock = std::chrono::steady_clock;
// Waits on the feed are cut into slices this long, so a stop ends them at once.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// cpp-httplib with the connections taken over: the accept loop hands each
// socket to the intake, which gives the parser and router one whole request
// at a time.
class HttpServer : public httplib::Server {
 public:
  std::function<void(int)> adopt;
  // Opens httplib's protected request handling to the intake's callback. `last` asks for the
  // connection to be closed after this response, and `closed` reports whether it has to be.
  bool serve(httplib::Stream& stream, bool last, bool& closed) { return process_request(stream, last, closed, nullptr); }
  int listening_socket() const { return svr_sock_; }

 private:
  // The base class would serve the socket here and then close it. This one does neither: the
  // descriptor is the intake's from here on, so closing it here as well would hit a socket still
  // in use.
  bool process_and_close_socket(socket_t sock) override {
    adopt(sock);
    return true;
  }
};

// The accept loop's queue: the intake takes the socket at once.
class Handover : public httplib::TaskQueue {
 public:
  // Runs the task in the accept thread itself. That task is only process_and_close_socket above,
  // so no request is parsed or served there and no thread pool is needed.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// One request from memory, its response to the socket: a write waits for
// room up to the write time-out and gives up at once when the server stops.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, const std::string& request, const std::atomic<bool>& stopping,
                std::chrono::milliseconds write_timeout)
      : fd_(fd), request_(request), stopping_(stopping), write_timeout_(write_timeout) {}

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return wait_writable(); }
  // Returns 0 once the request is used up, which the parser takes as the end of the input; it
  // cannot block, as the whole request is already in memory.
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, request_.size() - read_);
    std::memcpy(ptr, request_.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (stopping_) return -1;
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process. MSG_DONTWAIT keeps a full socket buffer from blocking here, so the
      // waiting is done in wait_writable, where a stop is seen.
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The time-out starts anew with each wait, so it limits a stall and not the whole
        // response: a client that keeps taking some bytes may go on for longer.
        if (!wait_writable()) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Polls in slices and looks at the stop flag between them. The deadline is checked after each
  // slice, so with 5000 ms the wait may end up to about 100 ms late. An error or hang-up on the
  // socket counts as not writable, even if POLLOUT is set too.
  bool wait_writable() const {
    const Clock::time_point give_up = Clock::now() + write_timeout_;
    while (!stopping_) {
      pollfd p{fd_, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(kWaitSlice.count()));
      if (n > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
      if (n < 0 && errno != EINTR) return false;
      if (Clock::now() >= give_up) return false;
    }
    return false;
  }
  // Shared by the remote and the local lookup, which differ only in the system call passed in. If
  // that call fails, the address stays empty and the port 0.
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  // A reference only: the request must outlive the stream. It does, since the stream is a local of
  // the intake's callback.
  const std::string& request_;
  std::size_t read_ = 0;
  const std::atomic<bool>& stopping_;
  const std::chrono::milliseconds write_timeout_;
};

// Whether the socket listens on a loopback address (`--bind 127.1` does).
bool bound_to_loopback(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return false;
  if (addr.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr) >> 24) == 127;
  if (addr.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// The numeric address the socket really has, or an empty string when it cannot be read;
// Server::address then falls back to the bind option.
std::string bound_address(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  char text[INET6_ADDRSTRLEN] = "";
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return {};
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

IntakeLimits intake_limits(const ServerOptions& o) {
  IntakeLimits limits;
  limits.max_head = o.max_head;
  limits.max_header_lines = o.max_header_lines;
  limits.max_body = o.max_body;
  limits.request_timeout = o.request_timeout;
  limits.idle_timeout = o.idle_timeout;
  limits.write_timeout = o.write_timeout;
  // The names differ: `max_connections` bounds the requests served at once, which are the intake's
  // workers, while open connections without a complete request fall under `max_waiting`.
  limits.workers = o.max_connections;
  limits.max_waiting = o.max_waiting;
  return limits;
}

// Sixteen random bytes become 32 hex digits, the high half of a byte first: 0xA7 gives "a7". The
// result needs no escaping in a cookie, a header or an address.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // May return fewer bytes than asked for or be interrupted by a signal, so the loop goes on
    // until the array is full. Any other failure throws, and the server is not constructed with a
    // weak token.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes for the access token");
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Compares without an early exit, so the time taken tells nothing of the token.
bool same_token(const std::string& given, const std::string& token) {
  // The loop indexes both strings by the token's length, so the lengths must agree first. After
  // that, a differing byte sets a bit in `diff` that no later byte can clear.
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t k = 0; k < token.size(); ++k) diff |= static_cast<unsigned char>(given[k] ^ token[k]);
  return diff == 0;
}

// Walks the header from one semicolon to the next and returns the first cookie of that name, or an
// empty string. In "a=1; qzview_token=ab" the second round starts at 5, finds the equals sign at
// 17 and returns the two characters after it.
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::size_t start = header.find_first_not_of(' ', pos);
    // Skips a blank part, where the search for a non-space stops at the semicolon or finds
    // nothing. The test of `eq` below likewise keeps an equals sign of a later cookie from being
    // taken for this one.
    if (start < end) {
      const std::size_t eq = header.find('=', start);
      if (eq < end && header.compare(start, eq - start, name) == 0) return header.substr(eq + 1, end - eq - 1);
    }
    pos = end + 1;
  }
  return {};
}

// The host part of a Host header: "[::1]:8080" -> "::1", "a:80" -> "a".
std::string host_name(const std::string& header) {
  if (!header.empty() && header[0] == '[') {
    const std::size_t close = header.find(']');
    return close == std::string::npos ? std::string() : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

void text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body + "\n", "text/plain; charset=utf-8");
}

void json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Digits only, because strtoull would also take spaces and a sign and turn "-1" into the largest
// value. Twenty digits can still overflow: 18446744073709551615 passes, 99999999999999999999 fails
// by ERANGE.
bool parse_count(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}

}  // namespace

// Judges the text alone, without a name lookup. inet_pton takes only full dotted IPv4 addresses,
// so "127.1" is false here; this is one reason why start() asks the bound socket again.
bool is_loopback_host(const std::string& host) {
  // Names are compared without case, and the trailing dot of a fully
  // qualified name changes nothing.
  std::string name = host;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "localhost" || name == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The order of the members matters: the intake's callback uses `options` and `http`, so both are
// declared before `intake`, and are built before it and destroyed after it.
struct Server::Impl {
  Impl(Feed& f, const ServerOptions& o)
      : feed(f),
        options(o),
        token(o.token.empty() ? random_token() : o.token),
        loopback(is_loopback_host(o.bind)),
        intake(intake_limits(o), [this](int fd, const std::string& request, const std::atomic<bool>& stop) {
          RequestStream stream(fd, request, stop, options.write_timeout);
          bool closed = false;
          try {
            // True only when the request was served and the connection may stay open. Once a stop
            // has begun, the response is sent as the connection's last.
            return http.serve(stream, stop.load(), closed) && !closed;
          } catch (...) {
            return false;  // what the router did not catch (memory) ends this connection, not the server
          }
        }) {}

  bool authorised(const httplib::Request& req, httplib::Response& res);
  void add_routes();
  void serve_page(const httplib::Request& req, httplib::Response& res);
  void serve_events(httplib::Response& res);
  void serve_frame(const httplib::Request& req, httplib::Response& res);
  void serve_set_frame(const httplib::Request& req, httplib::Response& res);
  void send_frame(const httplib::Request& req, httplib::Response& res,
                  const std::function<std::shared_ptr<const Frame>(uint64_t, std::chrono::milliseconds)>& next);

  Feed& feed;
  const ServerOptions options;
  const std::string token;
  bool loopback;  // set again from the bound socket before serving
  std::string bound;  // the numeric address listened on
  HttpServer http;
  Intake intake;
  std::thread thread;
  int port = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> event_clients{0};
};

// The access rules of server.h; false after writing the refusal.
bool Server::Impl::authorised(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  // A missing Host header gives an empty name, which is no loopback host and is refused as well.
  if (loopback && !is_loopback_host(host_name(host))) {
    text(res, 403, "forbidden: this viewer answers only to a loopback host name");
    return false;
  }
  const std::string given = req.get_param_value("token");
  const bool by_query = !given.empty() && same_token(given, token);
  // On a loopback address reading needs no token. Elsewhere either the query or the cookie will
  // do, so the first visit with ?token= works before any cookie exists.
  if (!loopback && !by_query && !same_token(cookie_value(req, kCookie), token)) {
    text(res, 403, "forbidden: open the address with the token that qzmon view printed");
    return false;
  }
  // Needed on loopback too, and on top of the cookie: a browser attaches a cookie by itself, but
  // this header has to be set by a script that knows the token.
  if (req.method == "POST") {
    if (!same_token(req.get_header_value(kTokenHeader), token)) {
      text(res, 403, "forbidden: a control request needs the page's token");
      return false;
    }
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + host) {
      text(res, 403, "forbidden: a control request from another site");
      return false;
    }
  }
  if (by_query) {
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    // Only the page itself is redirected; another path with ?token= gets the cookie and its answer
    // in one go.
    if (req.method == "GET" && req.path == "/") {
      // Out of the address bar and the history.
      res.status = 303;
      res.set_header("Location", "/");
      return false;
    }
  }
  return true;
}

void Server::Impl::serve_page(const httplib::Request&, httplib::Response& res) {
  const Asset* page = find_asset("index.html");
  if (!page) return text(res, 500, "the page is missing from this build");
  std::string html(reinterpret_cast<const char*>(page->data), page->size);
  const std::size_t at = html.find(kTokenPlaceholder);
  // Gives the page's script the token it must send with a POST. The asset is constant, so a copy
  // is filled in for each request, and only the first placeholder is replaced.
  if (at != std::string::npos) html.replace(at, std::strlen(kTokenPlaceholder), token);
  res.set_content(html, page->content_type);
}

void Server::Impl::serve_events(httplib::Response& res) {
  // Held by the provider: the slot is free again when the response goes.
  struct Slot {
    explicit Slot(std::atomic<int>& n) : count(n) {}
    ~Slot() { --count; }
    std::atomic<int>& count;
  };
  // Counting first and checking after leaves no gap between two clients arriving together. With a
  // limit of 8 the ninth makes the count 9, takes itself off again and gets 503.
  if (++event_clients > options.max_event_clients) {
    --event_clients;
    return text(res, 503, "too many event clients");
  }
  // Takes over the increment made above and does not count again. It is shared because httplib
  // stores the provider in a std::function, which must be copyable; the last copy to go frees the
  // slot.
  auto slot = std::make_shared<Slot>(event_clients);
  auto cursor = std::make_shared<Cursor>();
  auto seen = std::make_shared<uint64_t>(0);
  res.set_header("X-Accel-Buffering", "no");
  // httplib calls this again and again until it reports done or a write fails. Each call sends one
  // message, so the cursor and the last version seen have to live outside it.
  res.set_chunked_content_provider("text/event-stream", [this, slot, cursor, seen](std::size_t, httplib::DataSink& sink) {
    if (stopping || feed.stopping()) {
      sink.done();
      return true;
    }
    // At most a second without a message; a stop is seen within a slice.
    uint64_t version = *seen;
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
         version == *seen && !stopping && !feed.stopping() && Clock::now() < until;)
      version = feed.wait_telemetry(*seen, kWaitSlice);
    if (stopping || feed.stopping()) {
      sink.done();
      return true;
    }
    // The newest state only: a client that could not take the last one
    // simply gets this one later, nothing queues up for it.
    std::string message;
    if (version == *seen) {
      // A line that starts with a colon is a comment in an event stream, which the browser
      // ignores. Writing it about once a second lets a closed connection show up even when there
      // is no news, so its slot and worker come free.
      message = ": idle\n\n";
    } else {
      *seen = version;
      message = "data: " + feed.event_json(*cursor) + "\n\n";
    }
    return sink.write(message.data(), message.size());
  });
}

void Server::Impl::serve_frame(const httplib::Request& req, httplib::Response& res) {
  Camera camera;
  if (!find_camera(req.matches[1], camera)) return text(res, 404, "not found: no such camera");
  // Capturing by reference works because send_frame calls this only before it returns; the part
  // that runs later holds just the frame.
  send_frame(req, res, [&](uint64_t after, std::chrono::milliseconds wait) { return feed.frame(camera, after, wait); });
}

// /api/set-frames/K: member K of the newest matched set, as a camera's frame.
void Server::Impl::serve_set_frame(const httplib::Request& req, httplib::Response& res) {
  // The route admits a single digit, so the number is 0 to 9 and only the upper bound is left to
  // check: with three members, 3 and above get 404.
  const int member = std::atoi(req.matches[1].str().c_str());
  if (member >= feed.set_members()) return text(res, 404, "not found: no such member of a matched set");
  send_frame(req, res, [&](uint64_t after, std::chrono::milliseconds wait) { return feed.set_frame(member, after, wait); });
}

// Waits for a frame newer than `after` and answers with its bytes, or with 204 when none comes in
// time, after which the client can ask again. Without the parameter `after` is 0.
void Server::Impl::send_frame(
    const httplib::Request& req, httplib::Response& res,
    const std::function<std::shared_ptr<const Frame>(uint64_t, std::chrono::milliseconds)>& next) {
  uint64_t after = 0;
  if (req.has_param("after") && !parse_count(req.get_param_value("after"), after))
    return text(res, 400, "bad request: after= takes a frame number");
  std::shared_ptr<const Frame> frame;
  for (const Clock::time_point until = Clock::now() + options.frame_wait; !frame && !stopping;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Each wait is at most one slice, and never negative. With a frame_wait of 1000 ms that makes
    // about ten waits; with 0 the feed is still asked once, without waiting, before the loop
    // breaks.
    frame = next(after, std::max(std::chrono::milliseconds(0), std::min(left, kWaitSlice)));
    if (left <= kWaitSlice || feed.stopping()) break;
  }
  if (!frame) {
    res.status = 204;
    return;
  }
  res.set_header("X-Frame-Number", std::to_string(frame->number));
  res.set_header("X-Frame-Sequence", std::to_string(frame->sequence));
  res.set_header("X-Frame-Width", std::to_string(frame->width));
  res.set_header("X-Frame-Height", std::to_string(frame->height));
  res.set_header("X-Frame-Timestamp", qzmon::json_number(frame->timestamp));
  // Only frames that carry a depth unit get the range headers, so a client can tell them from the
  // others.
  if (frame->depth_unit) {
    res.set_header("X-Depth-Near", qzmon::json_number(frame->near));
    res.set_header("X-Depth-Far", qzmon::json_number(frame->far));
    res.set_header("X-Depth-Unit", frame->depth_unit);
  }
  // The bytes are shared with the feed, never copied per client.
  res.set_content_provider(frame->bytes.size(), frame->content_type,
                           [frame](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(frame->bytes.data() + offset, length);
                           });
}

void Server::Impl::add_routes() {
  using httplib::Request;
  using httplib::Response;
  // Makes a handler that refuses a known path called with the wrong method by 405, where it would
  // otherwise look like an unknown one. It keeps the bare pointer, so `allow` must be a string
  // literal.
  const auto only = [](const char* allow) {
    return [allow](const Request&, Response& res) {
      res.set_header("Allow", allow);
      text(res, 405, std::string("method not allowed: use ") + allow);
    };
  };
  http.Get("/", [this](const Request& req, Response& res) { serve_page(req, res); });
  // The pattern has to match the whole path and allows no slash and just one dot. It also leaves
  // out .html, so index.html is reached only through serve_page, which fills in the token.
  http.Get(R"(/assets/([a-z0-9_-]+\.(js|css|svg)))", [](const Request& req, Response& res) {
    const Asset* asset = find_asset(req.matches[1]);
    if (!asset) return text(res, 404, "not found");
    res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->content_type);
  });
  // Browsers ask for it whatever the page says.
  http.Get("/favicon.ico", [](const Request&, Response& res) {
    const Asset* icon = find_asset("favicon.svg");
    if (!icon) return text(res, 404, "not found");
    res.set_content(reinterpret_cast<const char*>(icon->data), icon->size, icon->content_type);
  });
  http.Get("/api/info", [this](const Request&, Response& res) { json(res, 200, feed.info_json()); });
  http.Get("/api/state", [this](const Request&, Response& res) { json(res, 200, feed.state_json()); });
  http.Get("/api/events", [this](const Request&, Response& res) { serve_events(res); });
  http.Get(R"(/api/frames/([a-z]+))", [this](const Request& req, Response& res) { serve_frame(req, res); });
  http.Get(R"(/api/set-frames/([0-9]))", [this](const Request& req, Response& res) { serve_set_frame(req, res); });
  http.Get("/api/depth-ramp.png", [this](const Request&, Response& res) {
    if (feed.depth_ramp_png().empty()) return text(res, 500, "no depth ramp");
    res.set_content(feed.depth_ramp_png(), "image/png");
  });
  const char* const stream_route = R"(/api/streams/([A-Za-z0-9_]+)/(start|stop))";
  const char* const setting_route = R"(/api/settings/([a-z_]+))";
  http.Post(stream_route, [this](const Request& req, Response& res) {
    const Answer answer = feed.control_stream(req.matches[1], req.matches[2] == "start", req.body);
    json(res, answer.status, answer.json);
  });
  http.Post(setting_route, [this](const Request& req, Response& res) {
    const Answer answer = feed.apply_setting(req.matches[1], req.body);
    json(res, answer.status, answer.json);
  });
  http.Post("/api/playback", [this](const Request& req, Response& res) {
    const Answer answer = feed.control_playback(req.body);
    json(res, answer.status, answer.json);
  });
  http.Get(stream_route, only("POST"));
  http.Get(setting_route, only("POST"));
  http.Get("/api/playback", only("POST"));
  for (const char* path : {"/", "/api/info", "/api/state", "/api/events", "/api/depth-ramp.png"}) http.Post(path, only("GET"));
  http.Post(R"(/api/frames/([a-z]+))", only("GET"));
  http.Post(R"(/api/set-frames/([0-9]))", only("GET"));
  // Added last: httplib takes the first route that matches, so an extra route cannot replace one
  // from above.
  if (options.extra_routes) options.extra_routes(http);
}

Server::Server(Feed& feed, const ServerOptions& options) : impl_(std::make_unique<Impl>(feed, options)) {
  HttpServer& http = impl_->http;
  // The handlers keep this plain pointer. It stays valid because the Impl is on the heap and the
  // destructor stops the server before freeing it.
  Impl* impl = impl_.get();
  // httplib owns the queue and deletes it when the accept loop ends.
  http.new_task_queue = []() -> httplib::TaskQueue* { return new Handover; };
  http.adopt = [impl](int fd) { impl->intake.adopt(fd); };
  // The intake has framed and bounded the request already; these stay as a
  // second line.
  http.set_payload_max_length(options.max_body);
  http.set_keep_alive_max_count(1000);
  // Sent with every response. As the page contains the token, it must not be stored in a cache or
  // shown inside another site's frame, and the policy lets it run scripts only from this server,
  // not inline ones.
  http.set_default_headers({
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  });
  http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    return impl->authorised(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                      : httplib::Server::HandlerResponse::Handled;
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib also calls this for errors that a handler has already explained; their text or JSON
    // must stay.
    if (!res.body.empty()) return;
    if (res.status == 404) text(res, 404, "not found");
    else if (res.status == 503) text(res, 503, "unavailable");
    else if (res.status == 413) text(res, 413, "request too large");
    else if (res.status == 414) text(res, 414, "address too long");
    else if (res.status == 400) text(res, 400, "bad request");
  });
  // The exception's own text is left out of the answer.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    text(res, 500, "internal error");
  });
  impl_->add_routes();
}

// The accept thread and the intake use the Impl, so both must have ended before it is freed;
// destroying a thread that is still joinable would also end the process.
Server::~Server() { stop(); }

bool Server::start(std::string& error) {
  Impl& impl = *impl_;
  // A second call while the server runs changes nothing and reports success.
  if (impl.thread.joinable()) return true;
  if (impl.options.port == 0) {
    impl.port = impl.http.bind_to_any_port(impl.options.bind);
  } else if (impl.http.bind_to_port(impl.options.bind, impl.options.port)) {
    impl.port = impl.options.port;
  }
  // The port is still -1 if bind_to_port failed, and bind_to_any_port returns a negative number on
  // failure, so one test covers both.
  if (impl.port <= 0) {
    error = "cannot listen on " + impl.options.bind + " port " + std::to_string(impl.options.port) + ": " +
            std::strerror(errno);
    return false;
  }
  // What the socket is bound to decides, not how the address was written.
  const int fd = impl.http.listening_socket();
  // Must be set before the thread below starts, because requests read it without a lock.
  impl.loopback = bound_to_loopback(fd);
  impl.bound = bound_address(fd);
  // Started before the accept loop, so the intake is ready when the first socket is handed over.
  impl.intake.start();
  impl.thread = std::thread([&impl] { impl.http.listen_after_bind(); });
  // A stop before the accept loop runs would miss it.
  while (!impl.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::stop() {
  Impl& impl = *impl_;
  // The order matters. The flag comes first, so event streams, frame waits and blocked writes give
  // up within about a slice. Then the accept loop ends and is joined, so no new socket can reach
  // the intake while it stops. A repeated call finds no thread to join.
  impl.stopping = true;
  impl.http.stop();
  if (impl.thread.joinable()) impl.thread.join();
  impl.intake.stop();
}

int Server::port() const { return impl_->port; }
bool Server::token_required() const { return !impl_->loopback; }
const std::string& Server::token() const { return impl_->token; }

std::string Server::address(const std::string& host) const {
  std::string shown = impl_->bound.empty() ? impl_->options.bind : impl_->bound;
  if (shown == "0.0.0.0" || shown == "::" || shown.empty()) shown = host;
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  std::string url = "http://" + shown + ":" + std::to_string(impl_->port) + "/";
  if (token_required()) url += "?token=" + impl_->token;
  return url;
}

}  // namespace qzview
