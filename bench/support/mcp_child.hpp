// A qw_mcp child serving one project file, spoken to over two pipes: a
// request line written to its input, its response line read back.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qw::bench {

// Starts the program with the project path as its only argument and keeps one end of each pipe.
// Calls go strictly in turn: round_trip writes a line, then blocks until a whole line comes back.
// The destructor closes the child's input first, so that it can see end of file, and then waits
// for it to exit.
class McpChildProcess {
 public:
  McpChildProcess(const std::string& exe, const std::string& project_path) {
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      if (int null_fd = ::open("/dev/null", O_WRONLY); null_fd >= 0) ::dup2(null_fd, 2);
      // The child must drop its copy of the input pipe's write end, or it would never see end of
      // file when the parent closes its own.
      for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
      std::string program = exe;
      std::string arg = project_path;
      char* argv[] = {program.data(), arg.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = ::fdopen(out_pipe[0], "r");
  }
  McpChildProcess(const McpChildProcess&) = delete;
  McpChildProcess& operator=(const McpChildProcess&) = delete;
  ~McpChildProcess() {
    ::close(to_child_);
    std::fclose(from_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one request line and reads its response line.
  std::string round_trip(std::string_view request) {
    std::string line(request);
    line.push_back('\n');
    if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    char* response = nullptr;
    std::size_t capacity = 0;
    // getline allocates the buffer, which is freed below, and keeps the newline in the returned
    // text.
    const ssize_t n = ::getline(&response, &capacity, from_child_);
    std::string out = n > 0 ? std::string(response, static_cast<std::size_t>(n)) : std::string();
    std::free(response);
    if (n <= 0) std::abort();
    return out;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  FILE* from_child_ = nullptr;
};

}  // namespace qw::bench
