// The README's examples as a reader runs them. Every request the README shows
// is a file under examples/ (the block's info string names it), every such
// file is shown, and the block after it is the program's answer, line for
// line. The requests run in the README's order, in one copy of examples/ (the
// working directory they name) and in one local world, as a reader who copies
// them one after another would; "offline-" requests run outside the world.
// Sample lines the README shows elsewhere (a ```json block without a file)
// must be lines of those answers. Backup ids are the time of a change, so
// they are compared by the order in which they first appear.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "world.h"

namespace nctest {
namespace {

namespace fs = std::filesystem;

const fs::path sourceDir = fs::path(TEST_SOURCE_DIR).parent_path();
const fs::path examplesDir = sourceDir / "examples";

struct fencedBlock {
  std::string info;  // the words after the opening fence
  std::string text;  // the lines inside, each ending in a line feed
  int line = 0;      // the opening fence's line, counted from 1
};

// The fenced code blocks of a Markdown text, in order.
std::vector<fencedBlock> fencedBlocks(const std::string& markdown) {
  std::vector<fencedBlock> blocks;
  std::istringstream in(markdown);
  std::optional<fencedBlock> open;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (!open && line.starts_with("```")) {
      open = fencedBlock{line.substr(3), "", n};
    } else if (open && line == "```") {
      blocks.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      open->text += line + "\n";
    }
  }
  if (open) throw std::runtime_error("README: the block at line " + std::to_string(open->line) + " is never closed");
  return blocks;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One example as the README shows it: the request's file and the answer.
struct shownExample {
  std::string file;  // relative to the source tree, such as examples/list.json
  std::string request;
  std::vector<std::string> answer;
  int line = 0;
};

struct readme {
  std::vector<shownExample> examples;
  std::vector<std::string> samples;  // lines of ```json blocks that name no file
};

readme readReadme() {
  const auto blocks = fencedBlocks(readWhole((sourceDir / "README.md").string()));
  readme r;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    static const std::regex named(R"(json (examples/[A-Za-z0-9_.-]+\.json))");
    std::smatch m;
    if (std::regex_match(b.info, m, named)) {
      if (i + 1 == blocks.size() || !blocks[i + 1].info.empty())
        throw std::runtime_error("README line " + std::to_string(b.line) + ": the request " + m[1].str() +
                                 " is not followed by a plain block with its answer");
      r.examples.push_back({m[1].str(), b.text, lines(blocks[i + 1].text), b.line});
      ++i;
    } else if (b.info == "json") {
      for (auto& l : lines(b.text)) r.samples.push_back(std::move(l));
    }
  }
  return r;
}

// Replaces each backup id by its number in the order of first appearance, so
// that two runs made at different times compare equal when their ids stand
// in the same places.
struct idNumbering {
  std::map<std::string, int> seen;
  std::string operator()(const std::string& line) {
    static const std::regex id(R"(\b[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\b)");
    std::string out;
    auto from = line.cbegin();
    for (std::sregex_iterator it(line.begin(), line.end(), id), end; it != end; ++it) {
      out.append(from, (*it)[0].first);
      const auto [at, added] = seen.try_emplace(it->str(), static_cast<int>(seen.size()) + 1);
      out += "<backup " + std::to_string(at->second) + ">";
      from = (*it)[0].second;
    }
    out.append(from, line.cend());
    return out;
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// Runs argv with `dir` as the current directory and `input` on stdin, and
// gives its standard output.
std::string runIn(const std::string& dir, std::vector<std::string> argv, const std::string& input) {
  tempDir scratch;
  const std::string in = scratch.path + "/in", out = scratch.path + "/out";
  std::ofstream(in, std::ios::binary) << readWhole(input);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(i, 0), dup2(o, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return readWhole(out);
}

// A copy of examples/ as it ships: the requests and the backups they
// restore, without what earlier runs by hand left there.
std::string copyOfExamples(const tempDir& into, const std::vector<shownExample>& shown) {
  const fs::path to = fs::path(into.path) / "examples";
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(examplesDir))
    if (e.is_regular_file() && e.path().extension() == ".json" && !e.path().filename().string().starts_with("namecheap-"))
      fs::copy_file(e.path(), to / e.path().filename());
  static const std::regex restore(R"(restore ([a-z0-9.-]+) ([0-9]{8}T[0-9]{6}Z))");
  for (const auto& e : shown) {
    std::smatch m;
    if (!std::regex_search(e.request, m, restore)) continue;
    const fs::path backup = fs::path("namecheap-backups") / m[1].str() / (m[2].str() + ".json");
    fs::create_directories((to / backup).parent_path());
    fs::copy_file(examplesDir / backup, to / backup, fs::copy_options::overwrite_existing);
  }
  return into.path;
}

bool offline(const shownExample& e) { return fs::path(e.file).filename().string().starts_with("offline-"); }

// Compares each answer with the README's, and gives the answers' lines.
std::vector<std::string> runAndCompare(const std::vector<shownExample>& shown, const std::string& dir,
                                       const world* w) {
  idNumbering readmeIds, runIds;
  std::vector<std::string> all;
  for (const auto& e : shown) {
    std::vector<std::string> argv{PROGRAM_PATH};
    if (w) argv = {"ip", "netns", "exec", w->name(), PROGRAM_PATH};
    const auto got = lines(runIn(dir, argv, (fs::path(dir) / e.file).string()));
    std::vector<std::string> want, have;
    for (const auto& l : e.answer) want.push_back(readmeIds(l));
    for (const auto& l : got) have.push_back(runIds(l));
    EXPECT_EQ(joined(want), joined(have)) << e.file << ", shown at README line " << e.line;
    all.insert(all.end(), have.begin(), have.end());
  }
  return all;
}

TEST(readmeExamples, everyRequestShownIsAnExampleFileAndEveryExampleIsShown) {
  const auto r = readReadme();
  ASSERT_FALSE(r.examples.empty()) << "the README shows no example";
  std::set<std::string> shown;
  for (const auto& e : r.examples) {
    const fs::path file = sourceDir / e.file;
    ASSERT_TRUE(fs::is_regular_file(file)) << e.file << ", shown at README line " << e.line << ", is no file";
    EXPECT_EQ(e.request, readWhole(file.string())) << e.file << " differs from README line " << e.line;
    EXPECT_FALSE(e.answer.empty()) << e.file << ": the README shows no answer";
    shown.insert(e.file);
  }
  // The requests, not what runs by hand leave there (namecheap-calls.json).
  for (const auto& f : fs::directory_iterator(examplesDir)) {
    if (f.is_regular_file() && f.path().extension() == ".json" && !f.path().filename().string().starts_with("namecheap-")) {
      EXPECT_TRUE(shown.contains("examples/" + f.path().filename().string()))
          << f.path().filename() << " is under examples/ but not shown in the README";
    }
  }
}

TEST(readmeExamples, everySampleLineIsALineOfAShownAnswer) {
  const auto r = readReadme();
  ASSERT_FALSE(r.samples.empty()) << "the README shows no sample message";
  idNumbering ids;
  std::set<std::string> answered;
  for (const auto& e : r.examples)
    for (const auto& l : e.answer) answered.insert(ids(l));
  for (const auto& s : r.samples) EXPECT_TRUE(answered.contains(ids(s))) << "the README shows a message no example answers: " << s;
}

TEST(readmeExamples, offlineExamplesAnswerAsShown) {
  auto r = readReadme();
  std::erase_if(r.examples, [](const auto& e) { return !offline(e); });
  ASSERT_FALSE(r.examples.empty()) << "the README shows no example that runs offline";
  tempDir dir;
  runAndCompare(r.examples, copyOfExamples(dir, r.examples), nullptr);
}

class readmeWorldExamples : public worldTest {};

TEST_F(readmeWorldExamples, examplesAnswerAsShownWhenRunInTheReadmesOrder) {
  auto r = readReadme();
  std::erase_if(r.examples, offline);
  ASSERT_FALSE(r.examples.empty());
  tempDir dir;
  runAndCompare(r.examples, copyOfExamples(dir, r.examples), &w());
}

}  // namespace
}  // namespace nctest
