// The command bridge: a Unix socket in a folder of the running user's own,
// one JSON object per line in each direction.
//
//   {"id":…,"cmd":name,"args":{…},"origin":…?,"window":…?}
//       → {"id":…,"resolved":value} or {"id":…,"rejected":value}
//   {"id":…,"fetch":{"uri":…,"method":…?,"headers":[[name,value],…]?}}
//       → {"id":…,"fetch":{"status":n,"headers":[[name,value],…],"body":base64}}
//   {"handover":{"args":[…],"cwd":…}} → {"handover":"ack"} once handled
//   events, to connections that listen: {"event":name,"payload":value}
//
// Only the same user gets in: the folder is ours with mode 0700, and each
// connection's peer credentials must carry our uid. A connection whose
// outgoing queue overflows (it stopped reading) is closed, so no writer ever
// waits for a client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "shell/event_hub.hpp"

namespace qw::shell {

inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{64} << 20;
// What a connection may have waiting to be sent, in bytes: a few times the
// largest line it is sent (answers are held to the request bound), so a
// client that reads keeps up while one that stopped reading is dropped long
// before it costs much memory.
inline constexpr std::size_t kMaxQueuedBytes = 4 * kMaxRequestLineBytes;
// How long stopping the bridge waits for the lines already queued (the answer
// to an exit request among them) to reach their clients.
inline constexpr std::chrono::milliseconds kStopSendGrace{1000};
inline constexpr std::string_view kSocketFileName = "bridge.sock";

// $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
std::filesystem::path runtime_folder(std::string_view identifier);
// Creates the folder (mode 0700) when missing, then insists that it is a real
// directory (no symbolic link), owned by us, with no access for anyone else.
[[nodiscard]] std::expected<void, std::string> secure_runtime_folder(const std::filesystem::path& folder);

// One accepted client. Its lines leave in order through a queue of at most
// `max_queued_bytes` bytes; a line that does not fit closes the connection.
// An empty queue takes any one line, however long.
class BridgeConnection final : public EventListener, public std::enable_shared_from_this<BridgeConnection> {
 public:
  explicit BridgeConnection(int fd, std::size_t max_queued_bytes = kMaxQueuedBytes);
  ~BridgeConnection() override;
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;

  bool deliver(const std::shared_ptr<const std::string>& line) override;
  bool send(std::string line) { return deliver(std::make_shared<const std::string>(std::move(line))); }
  // Stops both directions; the threads end soon after.
  void close();
  // Waits until the writer has sent the lines already queued, the connection
  // closed or `deadline` passed (a client that stops reading is not waited
  // for longer).
  void wait_sent(std::chrono::steady_clock::time_point deadline);
  bool closed() const;
  int fd() const { return fd_; }

 private:
  friend class Bridge;
  void write_loop();

  int fd_;
  std::size_t max_queued_bytes_;
  std::size_t queued_bytes_ = 0;  // the lines in out_
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable sent_;  // a line went out, or the connection closed
  std::deque<std::shared_ptr<const std::string>> out_;
  bool writing_ = false;  // a line taken from out_ is being sent
  bool closed_ = false;
  std::thread reader_;
  std::thread writer_;
};

// One parsed request line.
struct BridgeRequest {
  std::string id_json;  // the id as written back, "null" when absent
  base::json::Value message;
};

// What the bridge asks of the application; each called on the reading thread
// of the connection, which waits for nothing the handler does later.
class BridgeHandler {
 public:
  virtual ~BridgeHandler() = default;
  virtual void on_command(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) = 0;
  virtual void on_fetch(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) = 0;
  virtual void on_handover(const std::shared_ptr<BridgeConnection>& conn, BridgeRequest request) = 0;
  // The connection has ended (its subscriptions should go).
  virtual void on_closed(const BridgeConnection& conn) = 0;
};

// The uid of the peer at the other end of a connected socket.
using PeerUid = std::function<std::optional<uid_t>(int fd)>;
std::optional<uid_t> socket_peer_uid(int fd);

class Bridge {
 public:
  Bridge(BridgeHandler& handler, PeerUid peer_uid = socket_peer_uid, std::size_t max_queued_bytes = kMaxQueuedBytes);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Secures `folder`, binds `folder/bridge.sock` (replacing a stale file) and
  // starts accepting.
  [[nodiscard]] std::expected<void, std::string> start(const std::filesystem::path& folder);
  // Stops accepting, closes every connection, waits for their threads and
  // removes the socket file.
  void stop();
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  void accept_loop();
  void read_loop(std::shared_ptr<BridgeConnection> conn);
  void handle_line(const std::shared_ptr<BridgeConnection>& conn, std::string_view line);
  void reap_closed();

  BridgeHandler& handler_;
  PeerUid peer_uid_;
  std::size_t max_queued_bytes_;  // each connection's
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex conns_mu_;
  std::vector<std::shared_ptr<BridgeConnection>> conns_;
};

// Opens a client connection to `socket_path`.
[[nodiscard]] std::expected<int, std::string> connect_bridge(const std::filesystem::path& socket_path);

// {"id":…,"resolved":json} / {"id":…,"rejected":json}
std::string resolved_line(std::string_view id_json, std::string_view value_json);
std::string rejected_line(std::string_view id_json, std::string_view value_json);

}  // namespace qw::shell
