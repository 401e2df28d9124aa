// Reading a file the user picked, whole, without trusting what it is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::commands {

// The bytes of the regular file at `path` (links followed), at most as many
// as it held when opened, so a file that grows meanwhile cannot grow the
// answer. A pipe, socket or device is refused without reading or waiting:
// Io `error_prefix` + "not a regular file"; a folder gives the system's
// "Is a directory" text; any other failure the system's text after the prefix.
[[nodiscard]] QwResult<std::string> read_picked_file(const std::string& path, std::string_view error_prefix);

// The same file, or `too_large(size)` before a byte is read when it held
// more than `max_bytes` when opened.
[[nodiscard]] QwResult<std::string> read_picked_file_at_most(const std::string& path, std::string_view error_prefix,
                                                             std::size_t max_bytes,
                                                             const std::function<QwError(std::size_t)>& too_large);

// The same file read in pieces of `piece_bytes` (the last one shorter, an
// empty file one empty piece), drawn one at a time, so a file of any size
// passes through a bounded buffer and the reader can stop between pieces.
// Opening fails as read_picked_file does.
class PickedFilePieces {
 public:
  [[nodiscard]] static QwResult<PickedFilePieces> open(const std::string& path, std::string_view error_prefix,
                                                       std::size_t piece_bytes);
  PickedFilePieces(PickedFilePieces&& o) noexcept;
  PickedFilePieces& operator=(PickedFilePieces&&) = delete;
  ~PickedFilePieces();

  // The next piece, valid until the next call; `last` tells whether it ends
  // the file. After the last piece, an empty last piece.
  [[nodiscard]] QwResult<std::string_view> next(bool& last);

  // The file's size when it was opened: the most its pieces hold in all.
  std::size_t size() const { return size_; }

 private:
  PickedFilePieces(int fd, std::size_t size, std::size_t piece_bytes, std::string error_prefix);
  int fd_;
  std::size_t size_;
  std::size_t left_;  // of the size the file had when opened
  bool done_ = false;
  std::string buffer_;
  std::string error_prefix_;
};

// Refuses a path holding a NUL byte, which the system would read only up to
// that byte, naming another file than the one asked for: InvalidArgument
// "path holds a NUL byte: " + the path's quoted debug form. Every road that
// hands an outside path to the system passes it once.
[[nodiscard]] QwResult<void> refuse_nul_in_path(std::string_view path);

}  // namespace qw::app::commands
