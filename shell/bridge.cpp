#include "shell/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "base/json/write.hpp"

namespace qw::shell {

namespace {

std::string bridge_errno_text(std::string_view what) {
  int e = errno;
  return fmt::format("{}: {} (os error {})", what, std::strerror(e), e);
}

bool bridge_send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string bridge_answer_line(std::string_view id_json, std::string_view key, std::string_view value_json) {
  std::string line = "{\"id\":";
  line += id_json;
  line += ",\"";
  line += key;
  line += "\":";
  line += value_json;
  line += '}';
  return line;
}

}  // namespace

std::string resolved_line(std::string_view id_json, std::string_view value_json) {
  return bridge_answer_line(id_json, "resolved", value_json);
}
std::string rejected_line(std::string_view id_json, std::string_view value_json) {
  return bridge_answer_line(id_json, "rejected", value_json);
}

std::filesystem::path runtime_folder(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / std::string(identifier);
  }
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

std::expected<void, std::string> secure_runtime_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(bridge_errno_text(fmt::format("create {}", folder.string())));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(bridge_errno_text(fmt::format("stat {}", folder.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", folder.string()));
  if (st.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  if ((st.st_mode & 0777) != 0700) {
    return std::unexpected(fmt::format("{} has mode {:o}, not 700", folder.string(), st.st_mode & 0777));
  }
  return {};
}

std::optional<uid_t> socket_peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// ------------------------------------------------------------ connection

BridgeConnection::BridgeConnection(int fd, std::size_t max_queued_bytes)
    : fd_(fd), max_queued_bytes_(max_queued_bytes) {}

BridgeConnection::~BridgeConnection() {
  close();
  for (std::thread* t : {&reader_, &writer_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    if (t->joinable()) t->detach();
  }
  ::close(fd_);
}

bool BridgeConnection::deliver(const std::shared_ptr<const std::string>& line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (out_.empty() || queued_bytes_ + line->size() <= max_queued_bytes_) {
      queued_bytes_ += line->size();
      out_.push_back(line);
      wake_.notify_one();
      return true;
    }
  }
  // Fallen behind: a client that does not read is not waited for.
  close();
  return false;
}

void BridgeConnection::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  wake_.notify_all();
  sent_.notify_all();
}

void BridgeConnection::wait_sent(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  sent_.wait_until(lock, deadline, [&] { return closed_ || (out_.empty() && !writing_); });
}

bool BridgeConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void BridgeConnection::write_loop() {
  for (;;) {
    std::shared_ptr<const std::string> line;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closed_ || !out_.empty(); });
      if (closed_) return;
      line = std::move(out_.front());
      out_.pop_front();
      queued_bytes_ -= line->size();
      writing_ = true;
    }
    std::string framed;
    framed.reserve(line->size() + 1);
    framed += *line;
    framed += '\n';
    const bool sent = bridge_send_all(fd_, framed);
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    sent_.notify_all();
    if (!sent) {
      close();
      return;
    }
  }
}

// ------------------------------------------------------------------ bridge

Bridge::Bridge(BridgeHandler& handler, PeerUid peer_uid, std::size_t max_queued_bytes)
    : handler_(handler), peer_uid_(std::move(peer_uid)), max_queued_bytes_(max_queued_bytes) {}

Bridge::~Bridge() { stop(); }

std::expected<void, std::string> Bridge::start(const std::filesystem::path& folder) {
  if (auto r = secure_runtime_folder(folder); !r) return r;
  socket_path_ = folder / std::string(kSocketFileName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.native().size() >= sizeof addr.sun_path) {
    return std::unexpected(fmt::format("socket path too long: {}", socket_path_.string()));
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.native().size() + 1);
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(bridge_errno_text("socket"));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    auto text = bridge_errno_text(fmt::format("bind {}", socket_path_.string()));
    ::close(listen_fd_);
    listen_fd_ = -1;
    return std::unexpected(text);
  }
  ::chmod(socket_path_.c_str(), 0600);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return std::unexpected(bridge_errno_text("pipe"));
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void Bridge::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<BridgeConnection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  // Answers already queued still go out, within one grace for all.
  const auto deadline = std::chrono::steady_clock::now() + kStopSendGrace;
  for (auto& c : conns) c->wait_sent(deadline);
  for (auto& c : conns) c->close();
  for (auto& c : conns) {
    if (c->reader_.joinable()) c->reader_.join();
    if (c->writer_.joinable()) c->writer_.join();
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  ::unlink(socket_path_.c_str());
}

void Bridge::reap_closed() {
  std::vector<std::shared_ptr<BridgeConnection>> done;
  {
    std::lock_guard lock(conns_mu_);
    std::erase_if(conns_, [&](const std::shared_ptr<BridgeConnection>& c) {
      if (!c->closed()) return false;
      done.push_back(c);
      return true;
    });
  }
  for (auto& c : done) {
    if (c->reader_.joinable()) c->reader_.join();
    if (c->writer_.joinable()) c->writer_.join();
  }
}

void Bridge::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, 200);
    reap_closed();
    if (n <= 0 || (fds[1].revents & POLLIN) != 0) continue;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto uid = peer_uid_(fd);
    if (!uid || *uid != ::getuid()) {
      ::close(fd);  // another user: not a byte
      continue;
    }
    auto conn = std::make_shared<BridgeConnection>(fd, max_queued_bytes_);
    {
      std::lock_guard lock(conns_mu_);
      conns_.push_back(conn);
    }
    BridgeConnection* raw = conn.get();
    conn->writer_ = std::thread([raw] { raw->write_loop(); });
    conn->reader_ = std::thread([this, raw] { read_loop(raw->shared_from_this()); });
  }
}

void Bridge::read_loop(std::shared_ptr<BridgeConnection> conn) {
  // The refusal goes out before the connection does.
  auto refuse_long_line = [&] {
    conn->send(rejected_line("null", fmt::format("\"request line longer than {} bytes\"", kMaxRequestLineBytes)));
    conn->wait_sent(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  };
  std::string buffer;
  std::size_t scanned = 0;
  char chunk[65536];
  bool too_long = false;
  while (!too_long) {
    ssize_t n = ::recv(conn->fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxRequestLineBytes) {
        too_long = true;
        break;
      }
      std::string_view line(buffer.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) handle_line(conn, line);
      start = nl + 1;
      scanned = start;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > kMaxRequestLineBytes) too_long = true;
  }
  if (too_long) refuse_long_line();
  handler_.on_closed(*conn);
  conn->close();
}

void Bridge::handle_line(const std::shared_ptr<BridgeConnection>& conn, std::string_view line) {
  auto parsed = base::json::parse(line);
  if (!parsed || !parsed->is_object()) {
    std::string text;
    base::json::write_string(text, parsed ? "a request is a JSON object" : "malformed JSON: " + parsed.error().message);
    conn->send(rejected_line("null", text));
    return;
  }
  BridgeRequest request;
  const auto& obj = parsed->as_object();
  request.id_json = obj.find("id") != nullptr ? base::json::to_string(*obj.find("id")) : "null";
  bool is_handover = obj.contains("handover");
  bool is_fetch = obj.contains("fetch");
  bool is_cmd = obj.contains("cmd");
  request.message = std::move(*parsed);
  if (is_handover) {
    handler_.on_handover(conn, std::move(request));
  } else if (is_fetch) {
    handler_.on_fetch(conn, std::move(request));
  } else if (is_cmd) {
    handler_.on_command(conn, std::move(request));
  } else {
    conn->send(rejected_line(request.id_json, "\"a request names cmd, fetch or handover\""));
  }
}

std::expected<int, std::string> connect_bridge(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof addr.sun_path) return std::unexpected(std::string("socket path too long"));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(bridge_errno_text("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto text = bridge_errno_text(fmt::format("connect {}", socket_path.string()));
    ::close(fd);
    return std::unexpected(text);
  }
  return fd;
}

}  // namespace qw::shell
