// The program as the platform meets it: one request on stdin, JSON lines on
// stdout, and the exit status.
#include <gtest/gtest.h>

#include "harness.h"
#include "json.h"
#include "text.h"

using nctest::runProgram;

namespace {

const std::string noCommandText =
    "No command was given. The namecheap commands are: setup, list \\u003cdomain\\u003e, ensure \\u003cdomain\\u003e "
    "\\u003ctype\\u003e \\u003chost\\u003e \\u003cvalue\\u003e [ttl] [mxpref], remove \\u003cdomain\\u003e "
    "\\u003ctype\\u003e \\u003chost\\u003e [value], restore \\u003cdomain\\u003e \\u003cbackup id\\u003e, check "
    "\\u003cdomain\\u003e \\u003chost\\u003e \\u003ctype\\u003e.";
// Whole lines are compared as strings, so the member order error, ok, t and the absence of spaces
// are part of what is expected. A result that is equal as JSON but laid out otherwise fails these
// tests.
const std::string noCommand = R"({"error":")" + noCommandText + R"(","ok":false,"t":"result"})";
// The count is of work items, whether or not they hold a usable instruction. The mode reads dryrun
// although most requests that expect this line name no mode, so this also pins the default.
const std::string oneCommand = R"({"status":"namecheap: 1 command(s), mode dryrun","t":"progress"})";
// Setup that needs no network: an address from the settings and no key.
const std::string offline = R"("config":{"clientIp":"203.0.113.7"})";

}  // namespace

// An unreadable request is answered with the one fixed sentence and what is
// wrong, and where (line and column, counted in characters).
TEST(Request, UnreadableRequests) {
  // Several rows end in this same sentence and differ in the column alone. The rows that hold a
  // NUL build a std::string from an explicit length or by adding '\0', since a plain literal would
  // be cut at its first NUL.
  const std::string nul = "a NUL byte stands here, which JSON text never holds.";
  // `why` is spliced unchanged between the quotes of the error member, so its own double quotes
  // are already written \". Columns start at 1 and point at the offending character: in the first
  // row with two objects, {"work":[]} fills columns 1 to 11, a space is 12, and the second object
  // is reported at 13. For a text that ends too early, the column is one past the last character:
  // 32 characters give column 33.
  struct row {
    const char* name;
    std::string input;
    std::string why;  // after "The request on stdin could not be read. "
  } rows[] = {
      {"empty input", "", R"(It is empty: a request is one JSON object, such as {\"work\": [{\"instruction\": \"setup\"}]}.)"},
      {"white space only", " \n\t ", R"(It is empty: a request is one JSON object, such as {\"work\": [{\"instruction\": \"setup\"}]}.)"},
      {"two objects", R"({"work":[]} {"work":[]})",
       "At line 1, column 13: more follows the end of the request's JSON object; a request is one object alone, and "
       "each request is a run of its own."},
      {"two objects on two lines", "{\"work\":[]}\n{\"work\":[]}\n",
       "At line 2, column 1: more follows the end of the request's JSON object; a request is one object alone, and "
       "each request is a run of its own."},
      {"a trailing comma in a list", "{\n  \"work\": [\n    {\"instruction\": \"setup\"},\n  ]\n}",
       "At line 3, column 29: a comma stands before the ] that closes the list, where JSON takes none; remove the "
       "comma."},
      {"a trailing comma in an object", R"({"work":[{"instruction":"setup"}], })",
       "At line 1, column 34: a comma stands before the } that closes the object, where JSON takes none; remove the "
       "comma."},
      // Columns count characters: the é before the quote is one.
      {"an unescaped quote in an instruction",
       "{\"work\": [{\"instruction\": \"ensure example.com TXT caf\u00e9 \"v=spf1 -all\"\"}]}",
       R"(At line 1, column 56: a text ends at this double quote, yet more follows it; a double quote inside a text is written \\\".)"},
      {"an unescaped quote in a member name", R"({"wo"rk": []})",
       R"(At line 1, column 5: a text ends at this double quote, yet more follows it; a double quote inside a text is written \\\".)"},
      {"work that is not a list", R"({"work": {"instruction": "setup"}})",
       R"(At line 1, column 10: `work` must be a list of work items, such as [{\"instruction\": \"setup\"}].)"},
      {"work that is a text", R"({"work": "setup"})",
       R"(At line 1, column 10: `work` must be a list of work items, such as [{\"instruction\": \"setup\"}].)"},
      {"not an object", R"(["setup"])",
       R"(At line 1, column 1: the request must be a JSON object, such as {\"work\": [{\"instruction\": \"setup\"}]}.)"},
      {"working directory is a number", R"({"work":[{"instruction":"setup"}],"workingDirectory":5})",
       "At line 1, column 54: `workingDirectory` must be text."},
      {"instruction is a number", R"({"work":[{"instruction":5}]})",
       "At line 1, column 25: a work item's `instruction` must be text."},
      {"work item is a string", R"({"work":["setup"]})",
       R"(At line 1, column 10: a work item must be an object, such as {\"instruction\": \"setup\"}.)"},
      {"a field is not a string", R"({"work":[{"instruction":"setup"}],"connections":{"namecheap":{"fields":{"apiKey":5}}}})",
       "At line 1, column 82: each of a connection's `fields` must be text."},
      {"binary garbage", std::string("\x00\x01\xff\xfe{\"work\"\x80", 10), "At line 1, column 1: " + nul},
      {"unclosed", R"({"work":[{"instruction":"setup"})",
       "At line 1, column 33: the text ends before every text, list and object in it is closed."},
      {"a NUL and more text after the request", std::string(R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7"}})") + '\0' + R"({"work":[]})",
       "At line 1, column 71: " + nul},
      {"a NUL alone after the request", std::string(R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7"}})") + '\0',
       "At line 1, column 71: " + nul},
      {"a NUL between members", std::string(R"({"work":[{"instruction":"setup"}])") + '\0' + R"(,"config":{}})",
       "At line 1, column 34: " + nul},
      {"a malformed connection", R"({"work":[{"instruction":"setup"}],"connections":{"other":{"kind":5}}})",
       "At line 1, column 66: a connection's `kind` and `preset` must be text."},
      {"fields that are no object", R"({"work":[{"instruction":"setup"}],"connections":{"other":{"fields":[]}}})",
       "At line 1, column 68: a connection's `fields` must be an object of texts."},
      {"config that is no object", R"({"work":[{"instruction":"setup"}],"config":[]})",
       R"(At line 1, column 44: `config` must be an object of settings, such as {\"domains\": [\"example.com\"], \"mode\": \"dryrun\"}.)"},
      {"an ignored member that is no JSON", R"({"work":[{"instruction":"setup"}],"x":[1,2,}})",
       "At line 1, column 44: a value must come here: a text in double quotes, a number, true, false, null, a list or "
       "an object."},
  };
  // Each row is a fresh run of the program, so no state carries over from one bad request to the
  // next.
  for (const auto& r : rows) {
    auto out = runProgram(r.input);
    EXPECT_EQ(out.status, 1) << r.name;
    // Comparing the whole vector also proves that no progress line comes first: a request that
    // cannot be read ends the run before commands are counted. A row that failed later, for lack
    // of a command, would show two lines.
    EXPECT_EQ(out.lines, std::vector<std::string>{R"({"error":"The request on stdin could not be read. )" + r.why +
                                                  R"(","ok":false,"t":"result"})"})
        << r.name;
  }
}

// Nothing of the request is repeated in what is said of it: a key in a
// request that cannot be read is not yet known to the redaction.
TEST(Request, WhatIsWrongRepeatsNothingOfTheRequest) {
  const std::string key = "5f1e2d3c4b5a69788796a5b4c3d2e1f0";
  // Four ways to be unreadable with the key already read or being read: a bare quote right after
  // it, a raw tab inside its text, a second object after a complete request, and the key standing
  // as a member name whose value is no text. An error that quoted its surroundings would leak the
  // key in each.
  for (const std::string& input :
       {R"({"connections":{"namecheap":{"fields":{"apiKey":")" + key + R"("x"}}}})",
        R"({"connections":{"namecheap":{"fields":{"apiKey":")" + key + "\t\"}}}}",
        R"({"connections":{"namecheap":{"fields":{"apiKey":")" + key + R"("}}}} {"work":[]})",
        R"({"connections":{"namecheap":{"fields":{")" + key + R"(":5}}}})"}) {
    auto out = runProgram(input);
    ASSERT_EQ(out.lines.size(), 1u) << input;
    // Eight characters of the key are searched for, not all 32, so that a message quoting just a
    // shortened piece of the request fails too.
    EXPECT_EQ(out.lines[0].find(key.substr(0, 8)), std::string::npos) << out.lines[0];
  }
}

// In the last input a later empty list replaces an earlier list that held a command; were the two
// joined, setup would run. With no items there is no progress line either, unlike a list whose one
// item lacks an instruction, which is counted first and then answered with this same result.
TEST(Request, NoWorkItems) {
  for (const std::string input : {R"({})", R"({"work":null})", R"({"work":[]})", R"({"work":[{"instruction":"setup"}],"work":[]})"}) {
    auto out = runProgram(input);
    EXPECT_EQ(out.status, 1) << input;
    EXPECT_EQ(out.lines, std::vector<std::string>{noCommand}) << input;
  }
}

// What the request ignores is ignored whatever it holds, numbers too large
// for a double included; where a number is wanted, such a number is one that
// does not decode.
TEST(Request, NumbersBeyondADoubleAreIgnoredWhereTheRequestIgnoresThem) {
  // The largest finite double is about 1.8e308, so 1e400 cannot be held in one. The last row
  // writes the same size out in digits, a 1 and 400 zeros, to cover a number without an exponent.
  struct row {
    const char* name;
    std::string request;
  } rows[] = {
      {"an ignored member", R"({"work":[{"instruction":"setup"}],"x":1e400,)" + offline + "}"},
      {"a negative one deep in an ignored member", R"({"work":[{"instruction":"setup"}],"x":[{"y":-1e400}],)" + offline + "}"},
      {"inside the payload beside its instruction", R"({"work":[{"payload":{"n":1e400,"instruction":"setup"}}],)" + offline + "}"},
      {"an ignored setting", R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7","other":1e400}})"},
      {"in a connection that is not used", R"({"work":[{"instruction":"setup"}],"connections":{"other":{"x":1e400}},)" + offline + "}"},
      {"four hundred digits", R"({"work":[{"instruction":"setup"}],"x":1)" + std::string(400, '0') + "," + offline + "}"},
  };
  // Status 0 together with the ordinary progress line shows that the number neither made the
  // request unreadable nor spoiled the members beside it.
  for (const auto& r : rows) {
    auto out = runProgram(r.request);
    EXPECT_EQ(out.status, 0) << r.name;
    ASSERT_EQ(out.lines.size(), 2u) << r.name;
    EXPECT_EQ(out.lines[0], oneCommand) << r.name;
  }
  // The same sentence serves a TTL outside 60 to 60000 and one that does not fit a double: the
  // request counts as readable and the setting as unusable, so the fixed sentence about stdin must
  // not appear.
  const std::string ttlProblem =
      R"({"error":"This member's settings cannot be used: `defaultTtl` must be a whole number from 60 to 60000. A person corrects them in this member's settings; nothing was changed.","ok":false,"t":"result"})";
  for (const std::string& ttl : {std::string("1e400"), std::string("-1e400"), "1" + std::string(400, '0')}) {
    auto out = runProgram(R"({"work":[{"instruction":"setup"}],"config":{"defaultTtl":)" + ttl + "}}");
    EXPECT_EQ(out.status, 1) << ttl;
    // A single line is expected although the request holds a valid setup item: unusable settings
    // end the run before the progress line is written.
    EXPECT_EQ(out.lines, std::vector<std::string>{ttlProblem}) << ttl;
  }
}

// The decoder keeps only what the run uses; the rules of reading hold all the same.
TEST(Request, RulesOfReadingWhileSkipping) {
  // Repeated members follow different rules, and the rows pin each: config objects merge member by
  // member, while a later work list or payload replaces the earlier one whole. A null clears what
  // came before, even a malformed value, so {"kind":5} followed by "connections":null is no error.
  struct row {
    const char* name;
    std::string request;
    bool ok;
  } rows[] = {
      {"config objects merged, the later winning", R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"bad","sandbox":false},"config":{"clientIp":"203.0.113.7"}})", true},
      {"config null drops what came before", R"({"work":[{"instruction":"setup"}],"config":{"mode":"bad"},"config":null,)" + offline + "}", true},
      {"a setting null keeps its default", R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7","mode":"bad","mode":null}})", true},
      {"connections null drops a malformed one", R"({"work":[{"instruction":"setup"}],"connections":{"other":{"kind":5}},"connections":null,)" + offline + "}", true},
      {"a member name too long to be one is ignored", R"({"work":[{"instruction":"setup"}],")" + std::string(100000, 'w') + R"(":5,)" + offline + "}", true},
      {"a later work list replaces the earlier", R"({"work":[{"instruction":"frob"}],"Work":[{"instruction":"setup"}],)" + offline + "}", true},
      {"a later payload replaces the earlier", R"({"work":[{"payload":{"instruction":5},"payload":{"instruction":"setup"}}],)" + offline + "}", true},
      {"a payload instruction that is no text spoils the payload", R"({"work":[{"payload":{"instruction":5,"instruction":"setup"}}],)" + offline + "}", false},
      {"a payload instruction null then text", R"({"work":[{"payload":{"instruction":null,"INSTRUCTION":"setup"}}],)" + offline + "}", true},
      {"a later instruction null lets the payload speak", R"({"work":[{"instruction":"frob","payload":{"instruction":"setup"},"instruction":null}],)" + offline + "}", true},
      {"a working directory null is absent", R"({"work":[{"instruction":"setup"}],"workingDirectory":null,)" + offline + "}", true},
  };
  for (const auto& r : rows) {
    auto out = runProgram(r.request);
    // A row with ok false is still a readable request: its item is counted in the progress line,
    // and the failure shows in the exit status and the second line. That is why two lines are
    // asserted for both outcomes.
    EXPECT_EQ(out.status, r.ok ? 0 : 1) << r.name;
    ASSERT_EQ(out.lines.size(), 2u) << r.name;
    EXPECT_EQ(out.lines[0], oneCommand) << r.name;
  }
}

// A member of config or of the namecheap connection's fields that matches
// nothing is ignored, as always, and one progress line names what it
// resembles, before the run says anything else.
TEST(Request, MembersThatMatchNothingAreIgnoredAndSaid) {
  // The two %s are filled in order by the lambda below: first the name as typed, then the name it
  // resembles. The quotes are in their JSON-escaped form, as in the output.
  const std::string renameSetting =
      R"({"status":"ignoring \"%s\" in config: this member has no such setting; a person renames it to `%s` in this member's settings","t":"progress"})";
  const std::string renameField =
      R"({"status":"ignoring the field \"%s\" of the namecheap connection: it has no such field; a person renames it to `%s` in Team settings, Connections","t":"progress"})";
  // Each replacement searches from the start for the first %s left, so the second call finds the
  // second mark only because the first is already gone. A typed name that itself contained %s
  // would break this.
  auto line = [](const std::string& form, std::string_view typed, std::string_view meant) {
    std::string s = form;
    s.replace(s.find("%s"), 2, typed);
    s.replace(s.find("%s"), 2, meant);
    return s;
  };
  // `config` and `fields` hold bare JSON members without the enclosing braces, and `said` the
  // lines expected before the usual progress line. In the row with three names, both domain and
  // Domains resemble domains, yet just the first of them is reported, so three members give two
  // lines.
  struct row {
    const char* name;
    std::string config, fields;
    std::vector<std::string> said;
  } rows[] = {
      {"singular for plural, a value of any kind", R"("domain":"example.com")", "", {line(renameSetting, "domain", "domains")}},
      {"a setting's value is not read under another case", R"("Mode":5)", "", {line(renameSetting, "Mode", "mode")}},
      {"one line for each setting resembled, in order", R"("defaultTTL":300,"domain":[],"Domains":[])", "",
       {line(renameSetting, "defaultTTL", "defaultTtl"), line(renameSetting, "domain", "domains")}},
      {"a field in another case", "", R"("APIKey":"k","apiUser":"alice")", {line(renameField, "APIKey", "apiKey")}},
      {"an API key among the settings", R"("apiKey":"k")", "",
       {R"({"status":"ignoring \"apiKey\" in config: this member has no such setting; `apiKey` is a field of the namecheap connection, which a person fills in in Team settings, Connections","t":"progress"})"}},
      {"a setting among the fields", "", R"("mode":"apply")",
       {R"({"status":"ignoring the field \"mode\" of the namecheap connection: it has no such field; `mode` is a setting of this member, which a person sets in this member's settings","t":"progress"})"}},
      {"names that resemble nothing are ignored silently", R"("padding":"x","api":1)", R"("kind2":"x")", {}},
  };
  for (const auto& r : rows) {
    // The config object already holds clientIp, so added members need a comma before them and an
    // empty string must add none. The fields object starts empty, and its members are inserted as
    // they are.
    auto out = runProgram(R"({"work":[{"instruction":"setup"}],"config":{"clientIp":"203.0.113.7")" +
                          (r.config.empty() ? "" : "," + r.config) + R"(},"connections":{"namecheap":{"fields":{)" +
                          r.fields + "}}}}");
    EXPECT_EQ(out.status, 0) << r.name;
    std::vector<std::string> said = r.said;
    said.push_back(oneCommand);
    // The extra one is the result line. Its size is asserted before pop_back removes that line,
    // which leaves the notices and the progress line to be compared in exact order.
    ASSERT_EQ(out.lines.size(), said.size() + 1) << r.name;
    out.lines.pop_back();
    EXPECT_EQ(out.lines, said) << r.name;
  }
  // Said also where the settings cannot be used, and dropped with the config
  // a later null drops.
  auto out = runProgram(R"({"config":{"domain":[],"mode":"test"}})");
  // The two lines are the notice about domain and the error about mode; the line that counts
  // commands is missing because the settings failed.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], line(renameSetting, "domain", "domains"));
  // Here config becomes null after domain was seen, so the notice must be held until the whole
  // request is read. Written at once, it would speak of settings that no longer count.
  out = runProgram(R"({"work":[{"instruction":"setup"}],"config":{"domain":[]},"config":null,)" + offline + "}");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], oneCommand);
  // Only the namecheap connection's fields are the run's, and only the last
  // connections read: another connection's, or those the connections read
  // later leave out, are ignored silently.
  for (const std::string connections : {
           R"("connections":{"github":{"fields":{"APIKey":"k"}}})",
           R"("connections":{"namecheap":{"fields":{"APIKey":"k"}}},"connections":null)",
           R"("connections":{"namecheap":{"fields":{"APIKey":"k"}},"namecheap":{"fields":{"apiUser":"a"}}})",
       }) {
    SCOPED_TRACE(connections);
    // In the third case the second namecheap object replaces the first instead of merging with it,
    // so the misspelt APIKey is gone and nothing is said of it. This differs from config, whose
    // repeated objects are merged.
    out = runProgram(R"({"work":[{"instruction":"setup"}],)" + offline + "," + connections + "}");
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], oneCommand);
  }
}

// The request has no work list, which alone would give the answer that no command was given; the
// settings error must win. Both problems come in one sentence, defaultTtl before mode, though the
// request names mode first: the order is that of the check, not of the input.
TEST(Request, SettingsAreExaminedBeforeTheWorkList) {
  auto out = runProgram(R"({"config":{"mode":"test","defaultTtl":5}})");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines, std::vector<std::string>{
                           R"({"error":"This member's settings cannot be used: `defaultTtl` must be a whole number from 60 to 60000; `mode` must be dryrun or apply. A person corrects them in this member's settings; nothing was changed.","ok":false,"t":"result"})"});
}

// An instruction that is present, even an empty one, hides the payload; one that is null or absent
// lets it be used. A null work item is still an item, so it is counted as one command and then
// answered as no command.
TEST(Request, InstructionAndPayload) {
  struct row {
    const char* name;
    std::string work;
    bool ok;
  } rows[] = {
      {"member names in any case", R"("WORK":[{"Instruction":"setup"}])", true},
      {"payload object with an instruction", R"("work":[{"payload":{"instruction":"setup"}}])", true},
      {"empty instruction wins over the payload", R"("work":[{"instruction":"","payload":{"instruction":"setup"}}])", false},
      {"null instruction lets the payload speak", R"("work":[{"instruction":null,"payload":{"instruction":"setup"}}])", true},
      {"payload as a JSON string", R"("work":[{"payload":"setup"}])", false},
      {"payload instruction not a string", R"("work":[{"payload":{"instruction":5}}])", false},
      {"null work item", R"("work":[null])", false},
  };
  for (const auto& r : rows) {
    auto out = runProgram("{" + r.work + "," + offline + "}");
    EXPECT_EQ(out.status, r.ok ? 0 : 1) << r.name;
    ASSERT_EQ(out.lines.size(), 2u) << r.name;
    EXPECT_EQ(out.lines[0], oneCommand) << r.name;
    // A successful setup is matched by its opening words alone, while the failure has to equal the
    // fixed sentence in full.
    if (r.ok)
      EXPECT_TRUE(out.lines[1].starts_with(R"({"ok":true,"output":"Namecheap setup:)")) << r.name << out.lines[1];
    else
      EXPECT_EQ(out.lines[1], noCommand) << r.name;
  }
}

// One failing item turns the whole result into an error: the texts of all three items, the
// successful ones too, move into the error member, ok is false and the status is 1. With several
// items each text gets its number, and a blank line, seen here as the escaped \n\n, parts them.
TEST(Request, SeveralItemsAreNumberedAndAFailureDoesNotStopTheRest) {
  auto out = runProgram(R"({"work":[{"instruction":"setup"},{"instruction":"frob"},{"instruction":"setup"}],)" + offline + "}");
  EXPECT_EQ(out.status, 1);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], R"({"status":"namecheap: 3 command(s), mode dryrun","t":"progress"})");
  const std::string& result = out.lines[1];
  EXPECT_TRUE(result.starts_with(R"({"error":"1. Namecheap setup:)")) << result;
  EXPECT_NE(result.find(R"(\n\n2. Unknown command \"frob\". The namecheap commands are: )"), std::string::npos) << result;
  EXPECT_NE(result.find(R"(\n\n3. Namecheap setup:)"), std::string::npos) << result;
  EXPECT_TRUE(result.ends_with(R"(","ok":false,"t":"result"})")) << result;
}

// The first line alone is examined. Both commands are unknown, so apply mode can be named here
// without anything being changed.
TEST(Request, ProgressNamesCountAndMode) {
  auto out = runProgram(R"({"work":[{"instruction":"frob"},{"instruction":"frob"}],"config":{"mode":"apply"}})");
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines[0], R"({"status":"namecheap: 2 command(s), mode apply","t":"progress"})");
}

TEST(Scrub, KeyOfFourBytesOrMoreNeverAppears) {
  // "result" is part of every result line: the key is replaced even there.
  auto out = runProgram(R"({"work":[{"instruction":"frob"}],"connections":{"namecheap":{"fields":{"apiKey":" sult "}}}})");
  // The key is given with a space at each end, yet the four bytes "sult" are what gets replaced,
  // so the spaces are trimmed before the redaction and before its length is judged. As "result"
  // becomes re[apiKey], the replacement must work on the finished line and not just on the message
  // inside it.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1], R"({"error":"Unknown command \"frob\". The namecheap commands are: setup, list \u003cdomain\u003e, ensure \u003cdomain\u003e \u003ctype\u003e \u003chost\u003e \u003cvalue\u003e [ttl] [mxpref], remove \u003cdomain\u003e \u003ctype\u003e \u003chost\u003e [value], restore \u003cdomain\u003e \u003cbackup id\u003e, check \u003cdomain\u003e \u003chost\u003e \u003ctype\u003e.","ok":false,"t":"re[apiKey]"})");
}

TEST(Scrub, KeyOfThreeBytesIsLeftAlone) {
  auto out = runProgram(R"({"work":[{"instruction":"frob"}],"connections":{"namecheap":{"fields":{"apiKey":"rob"}}}})");
  ASSERT_EQ(out.lines.size(), 2u);
  // The key "rob" lies inside "frob", so a redaction without a lower limit on length would have
  // changed this word. At three bytes it falls below the limit of four.
  EXPECT_NE(out.lines[1].find(R"(\"frob\")"), std::string::npos);
}

// Each key is at least five bytes, above the length from which keys are redacted, and holds one
// character that may be written differently in JSON or in a quoted message. The literals are split
// after \x01 and the other hex escapes because a following digit would be taken as part of the
// escape.
TEST(Scrub, KeysThatTheWriterEscapesNeverAppearInAnyForm) {
  // Keys without letters, so that lower-casing a domain cannot hide them.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"quote", "12\"34"},        {"backslash", "12\\34"},        {"less than", "12<34"},
      {"greater than", "12>34"},  {"ampersand", "12&34"},         {"control", "12\x01" "34"},
      {"line separator", "12\xe2\x80\xa8" "34"}, {"paragraph separator", "12\xe2\x80\xa9" "34"},
      {"tab", "12\t34"},
  };
  // The five instructions in the request put the key into different messages: an unknown command,
  // a record value, a host, and the domain of check and of list. The single quotes are there so
  // that a key with a tab or a quote stays one word.
  for (const auto& [name, key] : keys) {
    const std::string keyJson = nc::jsonString(key);
    // The key as a command word, as a value, as a host and as a domain.
    const std::string request = R"({"work":[{"instruction":)" + nc::jsonString("'" + key + "'") +
                                R"(},{"instruction":)" + nc::jsonString("ensure example.com TXT @ '" + key + "'") +
                                R"(},{"instruction":)" + nc::jsonString("ensure example.com TXT '" + key + "' x") +
                                R"(},{"instruction":)" + nc::jsonString("check '" + key + "' www A") +
                                R"(},{"instruction":)" + nc::jsonString("list '" + key + "'") +
                                R"(}],"config":{"domains":["example.com"]},"connections":{"namecheap":{"fields":{"apiKey":)" +
                                keyJson + "}}}}";
    auto out = runProgram(request);
    ASSERT_GE(out.lines.size(), 2u) << name;
    // The outer quotes are stripped because the key may stand in the middle of a longer text,
    // where a search for the quoted form would find nothing.
    const std::string inner = keyJson.substr(1, keyJson.size() - 2);
    const std::string q = nc::quoted(key);
    const std::string qInner = q.substr(1, q.size() - 2);
    // A message may quote the key first and then be escaped again as a JSON string, so the quoted
    // form is put through the writer once more. Searching for the raw key alone would miss this
    // doubly escaped one.
    const std::string qJson = nc::jsonString(qInner);
    for (const auto& line : out.lines) {
      for (const std::string& form : {key, inner, qInner, qJson.substr(1, qJson.size() - 2)})
        EXPECT_EQ(line.find(form), std::string::npos) << name << ": " << line;
    }
    // Without this check a run that simply left the key out of its messages would pass; the mark
    // proves that the key was reached and replaced.
    EXPECT_NE(out.lines.back().find("[apiKey]"), std::string::npos) << name << ": " << out.lines.back();
  }
}

TEST(Robustness, LargeAndDeepInputs) {
  // A 50 MB request: a long instruction that is no command.
  std::string big = R"({"work":[{"instruction":"frob"}],"config":{"padding":")" + std::string(50 << 20, 'x') + R"("}})";
  // The bulk, 50 << 20 or 52,428,800 characters, sits in the ignored setting padding, and the
  // instruction is just frob. Status 1 therefore comes from the unknown command, which shows that
  // the request was read to its end.
  auto out = runProgram(big);
  EXPECT_EQ(out.status, 1);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_TRUE(out.lines[1].find("Unknown command") != std::string::npos);

  // A million levels of nesting inside an ignored setting: a valid request.
  const std::size_t depth = 1'000'000;
  // Dropping the last character of `offline` removes the brace that closes config, so x becomes a
  // member of config and the final }} closes config and then the request. A reader that called
  // itself for each level would need a million stack frames here.
  std::string deep = R"({"work":[{"instruction":"setup"}],)" + offline.substr(0, offline.size() - 1) +
                     R"(,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  out = runProgram(deep);
  EXPECT_EQ(out.status, 0);
  ASSERT_EQ(out.lines.size(), 2u);

  // The same nesting left open is unreadable, said where it is first found
  // wrong: a work item that is no object, a member without its name, the end.
  out = runProgram(R"({"work":)" + std::string(depth, '['));
  // {"work": takes columns 1 to 8, the list opens at 9, and its first item, another [, stands at
  // 10. The error is found there, without going through the remaining levels.
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines, std::vector<std::string>{
                           R"({"error":"The request on stdin could not be read. At line 1, column 10: a work item must )"
                           R"(be an object, such as {\"instruction\": \"setup\"}.","ok":false,"t":"result"})"});
  // {"config": takes ten columns and the object opens at 11, so the second brace, at 12, stands
  // where a member name is due.
  out = runProgram(R"({"config":)" + std::string(depth, '{'));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines, std::vector<std::string>{
                           R"({"error":"The request on stdin could not be read. At line 1, column 12: a member name in )"
                           R"(double quotes must come here.","ok":false,"t":"result"})"});
  // An ignored member may hold nested lists, so nothing is wrong until the input ends: five
  // characters of {"x": and a million brackets make 1,000,005, and the end is reported one column
  // further, at 1000006.
  out = runProgram(R"({"x":)" + std::string(depth, '['));
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.lines, std::vector<std::string>{
                           R"({"error":"The request on stdin could not be read. At line 1, column 1000006: the text )"
                           R"(ends before every text, list and object in it is closed.","ok":false,"t":"result"})"});
}
