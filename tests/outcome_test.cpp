// A command's outcome rendered: whether the answer fails the run, and which
// events each kind of outcome publishes, each made from the same value as the
// answer's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.h"
#include "output.h"

namespace nc {
namespace {

record a(std::string host, std::string value) { return record{"A", std::move(host), std::move(value), 0, 300}; }

const jsonOut* field(const jsonOut& payload, std::string_view name) {
  for (const jsonField& f : payload.fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

TEST(Render, EachOutcomesAnswerAndEvents) {
  change one;
  one.before = {a("www", "192.0.2.1")};
  one.after = {a("www", "192.0.2.2")};
  one.changed = {{a("www", "192.0.2.1"), a("www", "192.0.2.2")}};
  // Thirty edits, of which the first 25 get a record event.
  change thirty;
  confirmation confirmed;
  for (int i = 0; i < 30; ++i) {
    thirty.added.push_back(a("h" + std::to_string(i), "192.0.2.9"));
    expectation e;
    e.r = thirty.added.back();
    e.live = i % 2 == 0;
    confirmed.expected.push_back(std::move(e));
  }
  thirty.after = thirty.added;
  const error lost = apiError{"", "", callOutcome::answerLost, callFailure::notReached};
  const std::vector<record> extra = {a("@", "192.0.2.100")};

  struct row {
    const char* name;
    outcome o;
    bool ok;
    std::vector<std::string> events;
  };
  std::vector<std::string> madeEvents{"changed"};
  madeEvents.resize(26, "record");
  const std::vector<row> rows = {
      {"a plain answer", plainAnswer{"example.com: 0 records"}, true, {}},
      {"already as asked", alreadyAsAsked{1}, true, {}},
      {"a dry run", dryRun{one, mailChange{"MX", "NONE"}}, true, {}},
      {"a write Namecheap refused", writeRefused{"B1", apiError{"2050900", "Unknown error"}}, false, {"refused"}},
      {"made and verified", madeVerified{thirty, std::nullopt, "B1", thirty.after, extra, confirmed}, true,
       madeEvents},
      {"made, its read-back failed", madeUnverified{one, "B1", readBackFailed{lost}}, false, {"changed"}},
      {"made, records missing", madeUnverified{one, "B1", readBackDifference{one.after, extra}}, false, {"changed"}},
      {"made, a record taken away still there", madeUnverified{one, "B1", readBackDifference{{}, {}, one.before}},
       false, {"changed"}},
      {"made, a record held otherwise",
       madeUnverified{one, "B1", readBackDifference{{}, extra, {}, {heldOtherwise{one.after[0], one.before[0]}}}},
       false, {"changed"}},
      {"not known: read-back failed", writeNotKnown{"B1", lost, readBackFailed{lost}}, false, {}},
      {"not known: neither set", writeNotKnown{"B1", lost, heldNeither{extra}}, false, {}},
      {"not known: still the set before", writeNotKnown{"B1", lost, heldBefore{}}, false, {}},
      {"not known: the same set, written again, refused",
       writeNotKnown{"B1", lost, heldBefore{}, apiError{"2050900", "Unknown error"}}, false, {}},
      {"refused", refused{refusal{"Refused: no. Nothing was changed."}}, false, {"refused"}},
      {"no command", notACommand{"frob"}, false, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const rendered got = render("ensure", "example.com", r.o);
    EXPECT_EQ(got.Answer.ok, r.ok);
    EXPECT_FALSE(got.Answer.text.empty());
    std::vector<std::string> types;
    for (const event& e : got.Events) types.push_back(e.type);
    EXPECT_EQ(types, r.events);
    for (const event& e : got.Events) {
      EXPECT_EQ(encodeJson(*field(e.payload, "domain")), R"("example.com")");
      if (e.type == "refused") {
        // The reason is the answer, word for word.
        EXPECT_EQ(encodeJson(*field(e.payload, "reason")), encodeJson(jsonOut(got.Answer.text)));
        EXPECT_EQ(encodeJson(*field(e.payload, "command")), R"("ensure")");
      }
      if (e.type == "changed") {
        // A made write that fails the command says what is not known; extra
        // records are named in the event exactly when the answer names them.
        EXPECT_EQ(field(e.payload, "unverified") != nullptr, !r.ok);
        const bool extraNamed = got.Answer.text.find("that were not written") != std::string::npos;
        EXPECT_EQ(field(e.payload, "extra") != nullptr, extraNamed);
        EXPECT_EQ(encodeJson(*field(e.payload, "live")), "false") << "not every edit is served";
      }
    }
  }
}

}  // namespace
}  // namespace nc
