// Replays the seed corpus of every fuzz target under the ordinary build, with
// the checks the targets make (fuzz/checks.h), so that a seed that breaks a
// check fails here too without clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/checks.h"
#include "dns.h"
#include "dns_internal.h"

namespace {

namespace fs = std::filesystem;

const fs::path corpora = fs::path(TEST_SOURCE_DIR) / ".." / "fuzz" / "corpus";

std::vector<fs::path> seeds(const std::string& target) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(corpora / target))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

nc::bytes bytesOf(const fs::path& p) {
  const std::string s = contents(p);
  return nc::bytes(s.begin(), s.end());
}

// --- DNS replies -------------------------------------------------------------------

TEST(FuzzCorpus, EveryReplySeedReadsWithItsCounts) {
  const auto files = seeds("dns_reply");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const auto msg = bytesOf(f);
    auto reply = nc::parseReply(msg);
    ASSERT_TRUE(reply.has_value()) << f.filename();
    ASSERT_GE(msg.size(), 12u);
    EXPECT_EQ(reply->ID, msg[0] << 8 | msg[1]) << f.filename();
    EXPECT_EQ(reply->Answer.size(), static_cast<std::size_t>(msg[6] << 8 | msg[7])) << f.filename();
    EXPECT_EQ(reply->Authority.size(), static_cast<std::size_t>(msg[8] << 8 | msg[9])) << f.filename();
  }
}

TEST(FuzzCorpus, EveryReplyTruncationReadsOrGivesTheOneError) {
  for (const auto& f : seeds("dns_reply")) {
    const auto msg = bytesOf(f);
    for (std::size_t cut = 0; cut < msg.size(); ++cut) {
      auto reply = nc::parseReply(std::span(msg).first(cut));
      if (!reply) {
        ASSERT_EQ(reply.error(), nc::unreadableAnswer) << f.filename() << " cut at " << cut;
      }
    }
  }
}

// --- Requests -----------------------------------------------------------------------

TEST(FuzzCorpus, EveryRequestSeedRunsOfflineWithWellFormedMessages) {
  const auto files = seeds("request");
  ASSERT_FALSE(files.empty());
  const ncfuzz::scratchDir dir;
  for (const auto& f : files) {
    const std::string input = contents(f);
    ASSERT_FALSE(ncfuzz::namesWorkingDirectory(input)) << f.filename() << " would be left out by the fuzzer";
    {
      const ncfuzz::inDirectory here(dir.path);
      EXPECT_EQ(ncfuzz::checkRequest(input), "") << f.filename();
    }
    dir.clear();
  }
}

// The fuzzer's guard against requests that would make the run write files
// outside its scratch directory.
TEST(FuzzRequestGuard, LeavesOutExactlyTheRequestsNamingAWorkingDirectory) {
  struct row {
    const char* name;
    const char* input;
    bool leftOut;
  };
  const row rows[] = {
      {"a directory", R"({"workingDirectory":"/etc"})", true},
      {"the name in capitals", R"({"WORKINGDIRECTORY":"/etc"})", true},
      {"the name in lower case", R"({"workingdirectory":"."})", true},
      {"a later empty one does not hide an earlier one", R"({"workingDirectory":"/etc","workingDirectory":""})", true},
      {"empty", R"({"workingDirectory":"","work":[]})", false},
      {"null", R"({"workingDirectory":null})", false},
      {"only inside the config", R"({"config":{"workingDirectory":"/etc"}})", false},
      {"not JSON", R"({"workingDirectory":"/etc")", false},
  };
  for (const auto& r : rows) EXPECT_EQ(ncfuzz::namesWorkingDirectory(r.input), r.leftOut) << r.name;
}

// The line checks find the faults they are there to find.
TEST(FuzzLineCheck, AcceptsMessagesAndNamesEachFault) {
  struct row {
    const char* name;
    std::string line;
    bool good;
  };
  const row rows[] = {
      {"progress", "{\"status\":\"a \\u003cb\\u003e\",\"t\":\"progress\"}\n", true},
      {"failed result", "{\"error\":\"x\",\"ok\":false,\"t\":\"result\"}\n", true},
      {"refused event", "{\"payload\":{\"command\":\"\",\"reason\":\"r\"},\"t\":\"publish\",\"type\":\"refused\"}\n", true},
      {"no line feed", "{\"status\":\"a\",\"t\":\"progress\"}", false},
      {"two lines in one", "{\"status\":\"a\",\"t\":\"progress\"}\n{\"status\":\"a\",\"t\":\"progress\"}\n", false},
      {"raw angle bracket", "{\"status\":\"<b>\",\"t\":\"progress\"}\n", false},
      {"raw line separator", "{\"status\":\"\xE2\x80\xA8\",\"t\":\"progress\"}\n", false},
      {"invalid UTF-8", "{\"status\":\"\xff\",\"t\":\"progress\"}\n", false},
      {"members out of order", "{\"t\":\"progress\",\"status\":\"a\"}\n", false},
      {"nested members out of order",
       "{\"payload\":{\"reason\":\"r\",\"command\":\"\"},\"t\":\"publish\",\"type\":\"refused\"}\n", false},
      {"successful result with an error text", "{\"error\":\"x\",\"ok\":true,\"t\":\"result\"}\n", false},
      {"refused event with an empty domain",
       "{\"payload\":{\"command\":\"list\",\"domain\":\"\",\"reason\":\"r\"},\"t\":\"publish\",\"type\":\"refused\"}\n",
       false},
      {"unknown kind", "{\"t\":\"log\"}\n", false},
      {"redacted literal", "{\"error\":\"x\",\"ok\":[apiKey],\"t\":\"result\"}\n", false},
  };
  for (const auto& r : rows) {
    ncfuzz::message m;
    EXPECT_EQ(ncfuzz::checkLine(r.line, m).empty(), r.good) << r.name;
  }
}

// --- Command lines -----------------------------------------------------------------

TEST(FuzzCorpus, EveryCommandLineSeedSplitsAndDispatchesAsPromised) {
  const auto files = seeds("split");
  ASSERT_FALSE(files.empty());
  const ncfuzz::scratchDir dir;
  for (const auto& f : files) {
    const std::string line = contents(f);
    EXPECT_EQ(ncfuzz::checkSplit(line), "") << f.filename();
    EXPECT_EQ(ncfuzz::checkDispatch(line, dir.path), "") << f.filename();
    dir.clear();
  }
}

// --- API answers ---------------------------------------------------------------------

TEST(FuzzCorpus, EveryEnvelopeSeedKeepsTheChecks) {
  const auto files = seeds("envelope");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const std::string body = contents(f);
    EXPECT_EQ(ncfuzz::checkEnvelope(body), "") << f.filename();
    // Seeds named not-* are no well-formed XML or hold a document type
    // declaration; every other seed is an envelope.
    EXPECT_EQ(nc::decodeEnvelope(body).has_value(), !f.filename().string().starts_with("not-")) << f.filename();
  }
}

// The paging counts are read from the element's text with white space
// around them removed, also where the text is short enough to live on the
// stack (a dangling view of it showed under AddressSanitizer).
TEST(FuzzCorpus, EnvelopeSeedsGiveTheirPagingCounts) {
  struct row {
    const char* seed;
    long long total, page, size;
  };
  const row rows[] = {{"getlist.xml", 2, 1, 20}, {"prefixed-namespace-lower-ok.xml", 101, 6, 0}};
  for (const auto& r : rows) {
    const auto e = nc::decodeEnvelope(contents(corpora / "envelope" / r.seed));
    ASSERT_TRUE(e.has_value()) << r.seed;
    EXPECT_EQ(e->CommandResponse.Paging.TotalItems, r.total) << r.seed;
    EXPECT_EQ(e->CommandResponse.Paging.CurrentPage, r.page) << r.seed;
    EXPECT_EQ(e->CommandResponse.Paging.PageSize, r.size) << r.seed;
  }
}

// --- Findings -----------------------------------------------------------------------

// The API key is redacted in each encoded line as a whole; where the key
// begins inside one of the writer's escapes (its first character being the
// escape's last), the escape goes with it and the line stays JSON.
TEST(FuzzFindings, RedactionNeverLeavesHalfAnEscape) {
  struct row {
    const char* name;
    std::string key;
    std::string status;
    std::string line;
  };
  const row rows[] = {
      {"after a NUL, from the last digit of its escape", "0f3c9a1b7d2e4f6081a2b3c4d5e6f708",
       std::string(1, '\0') + "f3c9a1b7d2e4f6081a2b3c4d5e6f708", R"({"status":"[apiKey]","t":"progress"})"},
      {"after an angle bracket", "c0ffee0123456789", "list <0ffee0123456789.",
       R"({"status":"list [apiKey].","t":"progress"})"},
      {"after a form feed", "f00dbabe", "x\f00dbabe y", R"({"status":"x[apiKey] y","t":"progress"})"},
      {"the key itself and one across an escape", "c0ffee0123456789", "c0ffee0123456789 <0ffee0123456789",
       R"({"status":"[apiKey] [apiKey]","t":"progress"})"},
      {"an escape that only precedes the key stays", "0f3c9a1b", "<0f3c9a1b", R"({"status":"\u003c[apiKey]","t":"progress"})"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> lines;
    nc::plugin p;
    nctest::startRun(p, {.out = [&](std::string_view l) { lines.emplace_back(l); }, .sec = {"", r.key, ""}});
    p.progress(r.status);
    ASSERT_EQ(lines.size(), 1u) << r.name;
    EXPECT_EQ(lines[0], r.line + "\n") << r.name;
    ncfuzz::message m;
    EXPECT_EQ(ncfuzz::checkLine(lines[0], m), "") << r.name;
  }
}

}  // namespace
