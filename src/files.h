// Safe operations on the files the program keeps in the working directory:
// bounded reads that never block, whole replacement through a temporary file,
// and private directories. The call log, the backups and the domain locks go
// through them, so that a kill at any instant leaves no half-written file and
// a link, a FIFO or a device planted there is never written or read. Every
// descriptor the program opens is held by the one owner below.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace nc {

// Owns one file descriptor and closes it when it goes. Where the close's own
// result matters (a write is only sure once its file is closed), `close` says
// it.
class fileDescriptor {
 public:
  fileDescriptor() = default;
  // Takes over `fd`; a negative one holds nothing.
  explicit fileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  fileDescriptor(fileDescriptor&& other) noexcept : fd_(other.release()) {}
  fileDescriptor& operator=(fileDescriptor&& other) noexcept;
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  ~fileDescriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept;
  // Closes the held descriptor, if any, and holds nothing.
  void reset() noexcept;
  // Closes the held descriptor now: false when close(2) failed, with errno
  // set. The descriptor is gone either way; nothing is held afterwards.
  [[nodiscard]] bool close() noexcept;

 private:
  int fd_ = -1;
};

// The path `name` inside `dir`; `dir` empty means the current directory.
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

enum class readProblem {
  missing,     // nothing by that name
  notRegular,  // a directory, FIFO, socket or device, or a link where none is followed
  tooLarge,    // more than the bound the file can hold
  unreadable,  // any other failure to open or read
};

// Whether a link at the last component of the path is followed.
enum class links { follow, refuse };

// Reads a whole regular file of at most `limit` bytes. The open never waits
// (O_NONBLOCK: a FIFO without a writer answers at once), and anything but a
// regular file is refused before a byte is read.
[[nodiscard]] std::expected<std::string, readProblem> readBounded(const std::string& path, std::size_t limit,
                                                                  links followLinks);

// Writes the whole text to the descriptor; false on the first failure.
[[nodiscard]] bool writeAll(int fd, std::string_view text);

// A new file for writing, created exclusively with permission 0600 in `dir`,
// its name `prefix` followed by six random characters. Holds nothing on
// failure, with errno set; the name is stored in `path`.
[[nodiscard]] fileDescriptor createTemporary(const std::string& dir, std::string_view prefix, std::string& path);

// Opens the file at `path` to lock it with flock(2), creating it empty with
// permission 0600 where it is missing. A link there is not followed, so no
// file elsewhere is ever created, and the open never waits, whatever stands
// there. Holds nothing on failure, with errno set.
[[nodiscard]] fileDescriptor openLockFile(const std::string& path);

// Replaces the file at `path` whole with `text`: written under a temporary
// name beside it, flushed, then renamed over the old one, so that a reader
// sees either the old content or the new, never a part. A link at `path` is
// itself replaced; the file it names is never touched. The temporary file is
// removed on every failure. The error is the errno of the step that failed.
[[nodiscard]] std::expected<void, int> replaceWhole(const std::string& path, std::string_view text);

// Makes the entries of a directory durable. A file system that cannot sync a
// directory at all answers EINVAL; there is nothing more to be done then.
[[nodiscard]] bool syncDirectory(const std::string& dir);

// Creates the directory and its missing parents, each with permission 0700.
// A directory that exists already, or a link to one, is used as it is: its
// permissions are never changed.
[[nodiscard]] bool makeDirectories(const std::string& path);

}  // namespace nc
