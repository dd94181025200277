// Peak resident memory of the program against the size of its request.
//
//   request_memory PROGRAM [--sizes 1,5,10,25,50] [--check]
//
// For each shape of request and each size in MiB, writes a request of about
// that size to a file, runs PROGRAM on it (standard output to /dev/null) and
// reads the child's peak resident set from wait4. With --check it exits 1
// when a run's peak is above four times its request plus 20 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double mib = 1024.0 * 1024.0;

struct shape {
  const char* name;
  std::function<std::string(std::size_t)> make;  // a request of about n bytes
};

// Grows `body` with `piece(i)` until it reaches n bytes.
std::string filled(std::string head, std::size_t n, const std::function<std::string(std::size_t)>& piece,
                   const std::string& tail) {
  std::string s = std::move(head);
  s.reserve(n + 256);
  for (std::size_t i = 0; s.size() < n; ++i) {
    if (i) s += ',';
    s += piece(i);
  }
  return s + tail;
}

const std::vector<shape> shapes = {
    {"ignored members",
     [](std::size_t n) {
       const std::string text(80, 'x');
       return filled(R"({"work":[{"instruction":"frob"}],"ignored":{)", n,
                     [&](std::size_t i) {
                       return "\"m" + std::to_string(i) + R"(":{"text":")" + text + R"(","n":[1,2.5,-3e10,true,null]})";
                     },
                     "}}");
     }},
    {"deep nesting",
     [](std::size_t n) {
       const std::size_t depth = n / 2;
       return R"({"work":[{"instruction":"frob"}],"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
     }},
    {"many work items",
     [](std::size_t n) {
       const std::string note(60, 'n');
       return filled(R"({"work":[)", n,
                     [&](std::size_t) { return R"({"instruction":"list example.com","payload":{"note":")" + note + R"("}})"; },
                     "]}");
     }},
    {"one long command line",
     [](std::size_t n) { return R"({"work":[{"instruction":")" + std::string(n, 'x') + R"("}]})"; }},
    {"many short arguments",
     [](std::size_t n) {
       std::string line = "check";
       line.reserve(n + 2);
       while (line.size() < n) line += " a";
       return R"({"work":[{"instruction":")" + line + R"("}]})";
     }},
};

// The child's peak resident set in bytes, or -1.
long long peakOf(const char* program, const std::string& requestFile) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open(requestFile.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0) _exit(126);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

std::vector<double> parseSizes(const std::string& list) {
  std::vector<double> sizes;
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t comma = std::min(list.find(',', from), list.size());
    sizes.push_back(std::atof(list.substr(from, comma - from).c_str()));
    from = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: request_memory PROGRAM [--sizes 1,5,10,25,50] [--check]\n");
    return 2;
  }
  // Absolute, since the runs happen in a directory of their own.
  char* resolved = realpath(argv[1], nullptr);
  if (!resolved) {
    std::fprintf(stderr, "request_memory: no program at %s\n", argv[1]);
    return 2;
  }
  const char* program = resolved;
  std::vector<double> sizes{1, 5, 10, 25, 50};
  bool check = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--check")
      check = true;
    else if (a == "--sizes" && i + 1 < argc)
      sizes = parseSizes(argv[++i]);
  }

  char dir[] = "/tmp/request-memory-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  const std::string file = std::string(dir) + "/request.json";
  // The program takes its working directory from where it runs.
  if (chdir(dir) != 0) return 2;

  bool within = true;
  std::printf("%-22s %12s %12s %8s %12s\n", "shape", "request MiB", "peak MiB", "ratio", "aim MiB");
  for (const auto& s : shapes) {
    for (const double size : sizes) {
      const std::string request = s.make(static_cast<std::size_t>(size * mib));
      FILE* f = std::fopen(file.c_str(), "wb");
      if (!f || std::fwrite(request.data(), 1, request.size(), f) != request.size() || std::fclose(f) != 0) return 2;
      const long long peak = peakOf(program, file);
      const double req = static_cast<double>(request.size()) / mib;
      const double aim = 4 * req + 20;
      if (peak < 0) {
        std::printf("%-22s %12.1f %12s\n", s.name, req, "failed");
        within = false;
        continue;
      }
      const double got = static_cast<double>(peak) / mib;
      std::printf("%-22s %12.1f %12.1f %8.2f %12.1f%s\n", s.name, req, got, got / req, aim, got > aim ? "  over" : "");
      std::fflush(stdout);
      within = within && got <= aim;
    }
  }
  std::remove(file.c_str());
  rmdir(dir);
  if (check && !within) {
    std::printf("peak memory above four times the request plus 20 MiB\n");
    return 1;
  }
  return 0;
}
