// Safe file operations: the one owner of descriptors, and whole replacement
// when the kernel reports a failure only at the close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "failing_call.h"
#include "files.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openAny() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Each step checks the descriptors before any new one is opened, so that a
// number given out again cannot pass for one still open.
TEST(fileDescriptor, ClosesWhatItOwnsOnceAndNothingElse) {
  int fd = openAny();
  ASSERT_GE(fd, 0);
  {
    const nc::fileDescriptor owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
  }
  EXPECT_FALSE(isOpen(fd)) << "its end closes it";

  fd = openAny();
  nc::fileDescriptor first(fd);
  nc::fileDescriptor second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(isOpen(fd)) << "a move hands it over open";

  const int other = openAny();
  ASSERT_GE(other, 0);
  second = nc::fileDescriptor(other);
  EXPECT_FALSE(isOpen(fd)) << "an owner given another descriptor closes the one it held";
  EXPECT_TRUE(isOpen(other));

  const int released = second.release();
  EXPECT_EQ(released, other);
  EXPECT_FALSE(second);
  second.reset();
  EXPECT_TRUE(isOpen(other)) << "a released descriptor is the caller's";

  nc::fileDescriptor closing(released);
  EXPECT_TRUE(closing.close());
  EXPECT_FALSE(closing);
  EXPECT_FALSE(isOpen(released));

  EXPECT_FALSE(nc::fileDescriptor(-1)) << "a failed open holds nothing";
}

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file system may report a lost write only when the file is closed: the
// replacement fails with that error, and the old file stays whole with no
// temporary file beside it.
TEST(replaceWhole, FailsWhenTheCloseFails) {
  nctest::tempDir dir;
  const fs::path file = fs::path(dir.path) / "namecheap-calls.json";
  std::ofstream(file) << "[1]";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!nctest::failSystemCall(SYS_close, EIO)) ::_exit(2);
    const auto replaced = nc::replaceWhole(file.string(), "[1,2]");
    ::_exit(!replaced && replaced.error() == EIO ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the close could not be made to fail";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed close was not reported as EIO";
  EXPECT_EQ(contentOf(file), "[1]");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"namecheap-calls.json"});
}

}  // namespace
