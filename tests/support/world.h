// A test-side handle on the local world of scripts/world: a network namespace
// with the registrar's two name servers (NSD and Knot) and the fake Namecheap
// API behind the deployment's own host names. It brings one world up, runs
// the built namecheap-dns inside it exactly as it ships, and takes the world
// down again, also when the test process dies (the script's reaper watches
// it).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nctest {

// One finished run of the program.
struct worldRun {
  int status = -1;
  std::vector<std::string> lines;         // standard output, one message a line
  std::vector<nlohmann::json> messages;   // the lines decoded; a line that is no JSON object decodes to null
  std::string errors;                     // standard error
  std::chrono::milliseconds took{0};

  // The last message when it is a result, else null.
  [[nodiscard]] nlohmann::json result() const;
  [[nodiscard]] bool ok() const;
  // The result's "output" or "error".
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::vector<std::string> progress() const;
  // The payloads of the publish messages of one type, in order.
  [[nodiscard]] std::vector<nlohmann::json> published(std::string_view type) const;
};

// A request as the platform writes it. Without `clientIp` the program finds
// its address through the world's address service.
struct requestSpec {
  std::vector<std::string> lines;
  nlohmann::json config = nlohmann::json::object();
  std::string workingDirectory;
  std::string apiUser = "alice";
  std::string apiKey;  // empty: the world account's key
  std::string clientIp;
  bool connection = true;
};

// The program started inside the world, not yet waited for.
struct worldProcess {
  pid_t pid = -1;
  std::string outFile, errFile;
  std::chrono::steady_clock::time_point started;
};

class world {
 public:
  // Why no world can be built on this machine (not root, no `ip netns`), or
  // empty.
  [[nodiscard]] static std::string unavailable();

  world() = default;
  ~world();
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  // Builds a world under a name of its own, owned by this process. Gives
  // what went wrong, or empty.
  [[nodiscard]] std::string up(const std::vector<std::string>& options = {});
  void down();
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // The API key of the world's account.
  [[nodiscard]] const std::string& apiKey() const { return apiKey_; }

  // Runs `scripts/world VERB NAME ARGS...` and gives its exit status, with
  // its standard output in *out.
  int script(const std::string& verb, const std::vector<std::string>& args = {}, std::string* out = nullptr) const;

  [[nodiscard]] std::string request(const requestSpec& r) const;
  // Runs namecheap-dns inside the world with `request` on its stdin. With
  // `readOnlyDir`, that directory is mounted read-only for this run alone.
  [[nodiscard]] worldRun run(const std::string& request, const std::string& readOnlyDir = "") const;
  [[nodiscard]] worldRun run(const requestSpec& r) const { return run(request(r)); }
  [[nodiscard]] worldProcess start(const std::string& request, const std::string& readOnlyDir = "") const;
  [[nodiscard]] static worldRun finish(worldProcess& p);

  // What the name server at `address` serves for a name and type, asked
  // from inside the world (kdig +short): one line per record.
  [[nodiscard]] std::vector<std::string> dig(const std::string& address, const std::string& name,
                                             const std::string& type) const;
  // The API calls the fake received: milliseconds since the epoch and the
  // command, in order of arrival.
  struct call {
    long long at = 0;
    std::string command;
  };
  [[nodiscard]] std::vector<call> calls() const;
  // The domain's records as the fake holds them.
  [[nodiscard]] nlohmann::json records(const std::string& domain) const;

 private:
  std::string name_, dir_, apiKey_;
};

// One world for a whole test suite: built before its first test and taken
// down after its last. Tests are skipped where no world can be built (not
// root, no `ip netns`) and fail when it should have come up and did not.
class worldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startWorld({}); }
  // A suite whose world holds another account starts it with
  // {"--account", FILE} from a SetUpTestSuite of its own.
  static void startWorld(const std::vector<std::string>& options) {
    skip_ = world::unavailable();
    if (!skip_.empty()) return;
    w_ = std::make_unique<world>();
    broken_ = w_->up(options);
  }
  static void TearDownTestSuite() { w_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;
  }
  static world& w() { return *w_; }

 private:
  static inline std::unique_ptr<world> w_;
  static inline std::string skip_, broken_;
};

// Every regular file under `dir`, with its path.
[[nodiscard]] std::vector<std::string> filesUnder(const std::string& dir);
[[nodiscard]] std::string readWhole(const std::string& path);

}  // namespace nctest
