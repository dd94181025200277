// Safe operations on the files of the working directory.
#include "files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

namespace nc {

namespace {

std::string parentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fileDescriptor& fileDescriptor::operator=(fileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int fileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

void fileDescriptor::reset() noexcept { (void)close(); }

bool fileDescriptor::close() noexcept {
  if (fd_ < 0) return true;
  // Not retried after EINTR: Linux has let the descriptor go all the same.
  return ::close(release()) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

std::expected<std::string, readProblem> readBounded(const std::string& path, std::size_t limit,
                                                    links followLinks) {
  using failed = std::unexpected<readProblem>;
  // Look before opening: opening a device can itself have effects.
  struct stat st {};
  const int looked = followLinks == links::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked != 0) return failed(errno == ENOENT ? readProblem::missing : readProblem::unreadable);
  if (!S_ISREG(st.st_mode)) return failed(readProblem::notRegular);

  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (followLinks == links::refuse) flags |= O_NOFOLLOW;
  const fileDescriptor fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return failed(readProblem::missing);
    return failed(errno == ELOOP ? readProblem::notRegular : readProblem::unreadable);
  }
  // The name may have been replaced since the look: what counts is what was opened.
  if (::fstat(fd.get(), &st) != 0) return failed(readProblem::unreadable);
  if (!S_ISREG(st.st_mode)) return failed(readProblem::notRegular);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) return failed(readProblem::tooLarge);

  // The size is only a hint: the file may grow while it is read, so the
  // reading itself stops one byte past the bound.
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buf(65536);
  for (;;) {
    const std::size_t room = limit + 1 - text.size();
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(readProblem::unreadable);
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > limit) return failed(readProblem::tooLarge);
  }
  return text;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

fileDescriptor createTemporary(const std::string& dir, std::string_view prefix, std::string& path) {
  std::string name = joinPath(dir, std::string(prefix) + "XXXXXX");
  // mkostemp creates the file exclusively with permission 0600.
  fileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd) path = std::move(name);
  return fd;
}

fileDescriptor openLockFile(const std::string& path) {
  return fileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

std::expected<void, int> replaceWhole(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().string();
  // A name that begins with a dot and ends in random characters: a kill
  // between its creation and the rename leaves a file no reader ever takes
  // for the real one.
  std::string temporary;
  fileDescriptor fd = createTemporary(dir, "." + target.filename().string() + ".", temporary);
  if (!fd) return std::unexpected(errno);
  // A write that takes no byte sets no errno.
  errno = 0;
  int cause = 0;
  if (!writeAll(fd.get(), text) || ::fdatasync(fd.get()) != 0) cause = errno != 0 ? errno : EIO;
  if (!fd.close() && cause == 0) cause = errno;
  if (cause == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) cause = errno;
  if (cause != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(cause);
  }
  return {};
}

bool syncDirectory(const std::string& dir) {
  const fileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && (::fsync(fd.get()) == 0 || errno == EINVAL);
}

bool makeDirectories(const std::string& path) {
  if (path.empty() || isDirectory(path)) return true;
  const std::string parent = parentOf(path);
  if (parent != path && !makeDirectories(parent)) return false;
  // mkdir never follows a link at the new name and never touches what exists.
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST && isDirectory(path);
  // The new directory's entry in its parent is made durable, so that a backup
  // inside it does not vanish with its directory after a crash.
  return syncDirectory(parent);
}

}  // namespace nc
