// Replays the reply fuzzer's seed corpus (real replies of an authoritative
// server) through the reader under the ordinary build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dns.h"

namespace {

namespace fs = std::filesystem;

const fs::path corpus = fs::path(TEST_SOURCE_DIR) / ".." / "fuzz" / "corpus" / "dns_reply";

std::vector<fs::path> seeds() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

nc::bytes contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return nc::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzCorpus, EverySeedReadsWithItsCounts) {
  const auto files = seeds();
  ASSERT_FALSE(files.empty()) << "no seeds in " << corpus;
  for (const auto& f : files) {
    const auto msg = contents(f);
    auto reply = nc::parseReply(msg);
    ASSERT_TRUE(reply.has_value()) << f.filename();
    ASSERT_GE(msg.size(), 12u);
    EXPECT_EQ(reply->ID, msg[0] << 8 | msg[1]) << f.filename();
    EXPECT_EQ(reply->Answer.size(), static_cast<std::size_t>(msg[6] << 8 | msg[7])) << f.filename();
    EXPECT_EQ(reply->Authority.size(), static_cast<std::size_t>(msg[8] << 8 | msg[9])) << f.filename();
  }
}

TEST(FuzzCorpus, EveryTruncationReadsOrGivesTheOneError) {
  for (const auto& f : seeds()) {
    const auto msg = contents(f);
    for (std::size_t cut = 0; cut < msg.size(); ++cut) {
      auto reply = nc::parseReply(std::span(msg).first(cut));
      if (!reply) {
        ASSERT_EQ(reply.error(), nc::unreadableAnswer) << f.filename() << " cut at " << cut;
      }
    }
  }
}

}  // namespace
