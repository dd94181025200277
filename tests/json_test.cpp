// JSON reading (order and duplicates kept, invalid UTF-8 tolerated, any
// depth) and writing (sorted members, the escapes of a safe line).
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "json.h"

using namespace nc;

// The tests drive the JSON code from both sides. Reading is tested through parseJson, which gives
// a whole jsonValue tree or an error text, and through the step functions on a jsonReader, which a
// decoder calls in the order of the text and which leave the first problem and its byte offset in
// the reader. Writing is tested through jsonString for one text, encodeJson for a line with sorted
// members and encodeJsonIndented for a layout that keeps the order given. Most tests are tables of
// rows whose first field only labels a failure, so a new case is one more row.
TEST(ParseJson, KeepsOrderAndDuplicates) {
  auto v = parseJson(R"( {"b":1,"a":[true,null,"x"],"b":2.5} )");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "b");
  EXPECT_EQ(v->members[0].value.integer, 1);
  // Only a number that is written whole and fits 64 bits is integral and carries its value in
  // `integer`; 2.5 below is read through `number` alone.
  EXPECT_TRUE(v->members[0].value.integral);
  EXPECT_EQ(v->members[2].value.number, 2.5);
  EXPECT_FALSE(v->members[2].value.integral);
  ASSERT_EQ(v->members[1].value.items.size(), 3u);
  EXPECT_TRUE(v->members[1].value.items[1].isNull());
}

// The texts with a NUL are built with an explicit length. Made from the bare literal, "{}\0" would
// end at its NUL and become the valid text {}, and the row would test nothing.
TEST(ParseJson, RefusesAnythingButOneValue) {
  for (const char* bad : {"", "   ", "{} {}", "{", "[1,]", "{\"a\":1,}", "nul", "\"\\x\"", "{'a':1}"})
    EXPECT_FALSE(parseJson(bad)) << bad;
  // A NUL byte is no white space and no end: after the value, before it,
  // inside a string, inside a number.
  for (const std::string& bad : {std::string("{}\0", 3), std::string("{}\0{}", 5), std::string("{} \0 ", 5),
                                std::string("\0{}", 3), std::string("[\"a\0\"]", 6), std::string("[1\0]", 4),
                                std::string("true\0", 5)})
    EXPECT_FALSE(parseJson(bad)) << testing::PrintToString(bad);
}

// Each row isolates one rule of the grammar, with accepted neighbours beside refused ones: a whole
// byte order mark passes and two of its three bytes do not, a surrogate pair passes and either
// half alone does not.
TEST(ParseJson, TheGrammarExactly) {
  struct row {
    const char* rule;
    std::string text;
    bool ok;
  } rows[] = {
      {"white space around", " \t\r\n[ 1 , 2 ]\n", true},
      {"a byte order mark before", "\xEF\xBB\xBF{}", true},
      {"half a byte order mark", "\xEF\xBB{}", false},
      {"a leading zero", "01", false},
      {"a plus sign", "+1", false},
      {"a bare point", "1.", false},
      {"an exponent without digits", "1e", false},
      {"minus alone", "-", false},
      {"all escapes", R"("\"\\\/\b\f\n\r\t\u00e9")", true},
      {"a surrogate pair", R"("\ud83d\ude00")", true},
      {"a lone high surrogate", R"("\ud83d x")", false},
      {"a lone low surrogate", R"("\ude00")", false},
      {"a short unicode escape", R"("\u12")", false},
      {"a raw control character", "\"a\tb\"", false},
      {"an escaped NUL", R"("\u0000")", true},
      {"a member without a value", R"({"a"})", false},
      {"a member name that is no string", "{a:1}", false},
      {"literals in capitals", "True", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parseJson(r.text).has_value(), r.ok) << r.rule;
  // The pair joins into one character: 0xD83D gives 0x3D * 0x400 = 0xF400, 0xDE00 gives 0x200, and
  // with 0x10000 added that is U+1F600, four bytes in UTF-8.
  EXPECT_EQ(parseJson(R"("\ud83d\ude00")")->text, "\xF0\x9F\x98\x80");
  // The expected text is one NUL byte, made by count because a "\0" literal would compare as an
  // empty string.
  EXPECT_EQ(parseJson(R"("\u0000")")->text, std::string(1, '\0'));
}

// The first fault and where it stands, as a person fixing the text needs it.
TEST(ParseJson, SaysWhatIsWrongAndWhere) {
  struct row {
    const char* rule;
    std::string text;
    jsonProblem problem;
    // Counted from 0, also where the problem is only noticed later: in "[1, 2, ]" the bracket at 7
    // shows the fault, but the offset is 5, that of the comma.
    std::size_t at;  // byte offset
  } rows[] = {
      {"empty", "", jsonProblem::empty, 0},
      {"white space only", " \n ", jsonProblem::empty, 3},
      {"a byte order mark only", "\xEF\xBB\xBF", jsonProblem::empty, 3},
      {"cut short inside a list", "[1, 2", jsonProblem::endOfText, 5},
      {"cut short inside a string", "[\"ab", jsonProblem::endOfText, 4},
      {"cut short inside an escape", "[\"a\\", jsonProblem::endOfText, 4},
      {"a NUL after the value", std::string("{}\0", 3), jsonProblem::nulByte, 2},
      {"a NUL inside a string", std::string("[\"a\0\"]", 6), jsonProblem::nulByte, 3},
      {"a raw tab inside a string", "[\"a\tb\"]", jsonProblem::controlInText, 3},
      {"an escape JSON does not know, at its backslash", R"(["ab\q"])", jsonProblem::badEscape, 4},
      {"a quote inside a string, at the quote that ends it", R"(["say "hi" now"])", jsonProblem::unescapedQuote, 6},
      {"a quote inside a member name", R"({"a"b": 1})", jsonProblem::unescapedQuote, 3},
      {"a quote inside the last string of an object", R"({"a": "x"y"})", jsonProblem::unescapedQuote, 8},
      {"two strings with a blank between: a missing comma", R"(["a" "b"])", jsonProblem::missingComma, 5},
      {"two members without a comma", R"({"a":1 "b":2})", jsonProblem::missingComma, 7},
      {"closed by the wrong bracket", "[1}", jsonProblem::missingComma, 2},
      {"a trailing comma in a list, at the comma", "[1, 2, ]", jsonProblem::trailingComma, 5},
      {"a trailing comma in an object, at the comma", "{\"a\":1,\n}", jsonProblem::trailingComma, 6},
      {"a member name without quotes", "{a:1}", jsonProblem::noName, 1},
      {"a comma first in an object", "{,}", jsonProblem::noName, 1},
      {"no colon", R"({"a" 1})", jsonProblem::noColon, 5},
      {"no value after a colon", R"({"a":})", jsonProblem::noValue, 5},
      {"single quotes", "['a']", jsonProblem::noValue, 1},
      {"a literal in capitals", "[True]", jsonProblem::noValue, 1},
      {"a literal cut short", "[nul]", jsonProblem::badLiteral, 1},
      {"a leading zero", "[01]", jsonProblem::badNumber, 1},
      {"a point without digits", "[1.]", jsonProblem::badNumber, 1},
      {"two values", "{} {}", jsonProblem::moreAfter, 3},
  };
  for (const auto& r : rows) {
    // Each row gets its own reader, because the problem and its place are kept in the reader.
    jsonReader reader = readerFor(r.text);
    jsonValue v;
    // Reading a value stops behind it, so for "{} {}" it is atEnd that reports moreAfter at 3.
    // When the read itself fails, && leaves atEnd out and the problem checked below is the one
    // from the read.
    EXPECT_FALSE(readValue(reader, v) && atEnd(reader)) << r.rule;
    EXPECT_EQ(reader.problem, r.problem) << r.rule;
    EXPECT_EQ(reader.problemAt, r.at) << r.rule;
  }
  // Each kind in words, the bracket named where one is missing.
  EXPECT_EQ(parseJson("[1, 2, ]").error(),
            "line 1, column 6: a comma stands before the ] that closes the list, where JSON takes none; remove the "
            "comma");
  // The same text stands in the table with offset 7; the message counts columns from 1 and so says
  // 8.
  EXPECT_EQ(parseJson("{\"a\":1 \"b\":2}").error(), "line 1, column 8: a comma or the } that closes the object must come here");
  EXPECT_EQ(parseJson(R"(["say "hi" now"])").error(),
            R"(line 1, column 7: a text ends at this double quote, yet more follows it; a double quote inside a text is written \")");
}

// A decoder that wants another kind of value says what; a value that is no
// JSON at all is named as the reader finds it.
TEST(JsonReader, ADecoderNamesTheKindItWants) {
  // The calls follow the order a decoder must keep: enter the object, ask whether a member
  // follows, take its name, then deal with its value.
  jsonReader r = readerFor(R"({"work": 5})");
  ASSERT_TRUE(enterObject(r));
  bool first = true;
  std::optional<std::string> name;
  ASSERT_TRUE(moreMembers(r, first) && memberName(r, name));
  // failKind gives false, so a decoder can return its result directly as its own failure.
  EXPECT_FALSE(failKind(r, "`work` must be a list"));
  EXPECT_EQ(r.problem, jsonProblem::wrongKind);
  // The place is that of the value, not of the blank before it: the colon is byte 7, the blank 8
  // and the 5 stands at 9.
  EXPECT_EQ(r.problemAt, 9u);
  // problemText gives the words alone; the line and column seen in the errors of parseJson are not
  // part of it.
  EXPECT_EQ(problemText(r), "`work` must be a list");

  jsonReader bad = readerFor(R"({"work": ])");
  ASSERT_TRUE(enterObject(bad));
  // The flag belongs to one object, so it starts as true again for the new reader.
  first = true;
  ASSERT_TRUE(moreMembers(bad, first) && memberName(bad, name));
  // No value can begin with ], so the reader's own noValue takes precedence over the kind the
  // decoder asked for.
  EXPECT_FALSE(failKind(bad, "`work` must be a list"));
  EXPECT_EQ(bad.problem, jsonProblem::noValue);
}

TEST(PlaceOf, LinesAndCharactersAsAnEditorCounts) {
  struct row {
    const char* rule;
    std::string text;
    std::size_t offset, line, column;
  } rows[] = {
      {"the start", "abc", 0, 1, 1},
      {"within the first line", "abc", 2, 1, 3},
      {"after a line feed", "ab\ncd", 4, 2, 2},
      {"a carriage return is a character of its line", "ab\r\ncd", 3, 1, 4},
      {"a character of two bytes counts once", "\xC3\xA9x", 2, 1, 2},
      {"a character of four bytes counts once", "\xF0\x9F\x98\x80x", 4, 1, 2},
      {"an invalid byte counts once", "\xFFx", 1, 1, 2},
      {"a byte order mark is not counted", "\xEF\xBB\xBF{}", 4, 1, 2},
      {"past the end stands at the end", "ab", 9, 1, 3},
  };
  for (const auto& r : rows) {
    const textPlace at = placeOf(r.text, r.offset);
    EXPECT_EQ(at.line, r.line) << r.rule;
    EXPECT_EQ(at.column, r.column) << r.rule;
  }
}

// Numbers a double cannot hold read as infinities (or zeros), so that a
// decoder refuses them where it wants a number and ignores them elsewhere.
TEST(ParseJson, NumbersAtAndBeyondTheEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    const char* name;
    std::string text;
    // The exponent is applied before the range is judged: a 1 in the 401st decimal place times
    // 1e800 is 1e399, still too large for a double, hence infinity.
    double number;
    // Depends on the spelling as well as the value: 3e2 is the whole number 300 but has an
    // exponent, so it is not integral. 18446744073709551615 is written whole but does not fit a
    // signed 64-bit integer.
    bool integral;
    // Stays 0 wherever `integral` is false, so a caller has to look at `integral` before using it.
    long long integer;
  } rows[] = {
      {"above the largest double", "1e400", inf, false, 0},
      {"below the most negative double", "-1e400", -inf, false, 0},
      {"four hundred digits", "1" + std::string(400, '0'), inf, false, 0},
      {"a point and many digits", "0." + std::string(400, '0') + "1e800", inf, false, 0},
      {"a huge exponent", "1e99999999999999999999", inf, false, 0},
      {"below the smallest double", "1e-400", 0, false, 0},
      {"many zeros after the point", "300." + std::string(100000, '0'), 300, false, 0},
      {"the largest 64-bit integer", "9223372036854775807", 9223372036854775807.0, true, 9223372036854775807LL},
      {"the smallest 64-bit integer", "-9223372036854775808", -9223372036854775808.0, true, std::numeric_limits<long long>::min()},
      {"an unsigned one beyond", "18446744073709551615", 18446744073709551615.0, false, 0},
      {"beyond 64 bits", "-99999999999999999999", -99999999999999999999.0, false, 0},
      {"an exponent that keeps it whole", "3e2", 300, false, 0},
  };
  for (const auto& r : rows) {
    auto v = parseJson(r.text);
    // A number out of range is still well-formed JSON, so the parse has to succeed here.
    ASSERT_TRUE(v) << r.name;
    EXPECT_EQ(v->t, jsonValue::type::number) << r.name;
    EXPECT_EQ(v->number, r.number) << r.name;
    EXPECT_EQ(v->integral, r.integral) << r.name;
    EXPECT_EQ(v->integer, r.integer) << r.name;
  }
}

TEST(JsonReader, SkipsWhatADecoderIgnoresAndStillChecksIt) {
  // Deep enough that one stack frame a level would overflow: even 16 bytes a frame would come to
  // 16 MB.
  const std::size_t depth = 1'000'000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  struct row {
    const char* name;
    std::string value;
    bool ok;
  } rows[] = {
      {"deep arrays", deep, true},
      {"deep objects", [] {
         // 100000 objects, each the only member of the one around it, with a 1 innermost.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += R"({"a":)";
         s += "1";
         for (int i = 0; i < 100000; ++i) s += "}";
         return s;
       }(),
       true},
      {"deep and left open", std::string(depth, '['), false},
      {"closed by the wrong bracket", "[{]}", false},
      {"an overflowing number", "[1e400,-1e400]", true},
      {"a bad escape deep inside", R"([[{"a":"\q"}]])", false},
      {"a trailing comma deep inside", "[[1,]]", false},
      {"a NUL deep inside", std::string("[[1,") + '\0' + "]]", false},
  };
  for (const auto& r : rows) {
    // The 7 behind the value shows where skipping stopped: too early or too late, and the read
    // below does not find it. In the row left open it merely becomes an item of the innermost
    // list, and the text still ends too soon.
    const std::string text = r.value + " 7";
    jsonReader reader = readerFor(text);
    const bool ok = skipValue(reader);
    EXPECT_EQ(ok, r.ok) << r.name;
    // After a refused value there is no defined place to read on from.
    if (!ok) continue;
    jsonNumber n;
    EXPECT_TRUE(readNumber(reader, n) && atEnd(reader)) << r.name;
    EXPECT_EQ(n.integer, 7) << r.name;
  }
}

TEST(JsonReader, LongNamesArePassedOverUndecoded) {
  // Longer than the limit of 128 passed to memberName below.
  const std::string name(300, 'w');
  const std::string text = R"({")" + name + R"(":1,"work":2})";
  jsonReader r = readerFor(text);
  ASSERT_TRUE(enterObject(r));
  bool first = true;
  std::optional<std::string> got;
  ASSERT_TRUE(moreMembers(r, first));
  // An overlong name is no error: the call succeeds and leaves `got` empty, which a decoder treats
  // as a member it does not know.
  ASSERT_TRUE(memberName(r, got, 128));
  EXPECT_FALSE(got);
  // The value has to be consumed even though its name was not decoded, or moreMembers would find
  // the 1 where it looks for a comma or the closing brace.
  ASSERT_TRUE(skipValue(r));
  ASSERT_TRUE(moreMembers(r, first));
  ASSERT_TRUE(memberName(r, got, 128));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "work");
}

TEST(ParseJson, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit after it: "\xffb" would be
  // read as one escape too large for a char.
  auto v = parseJson("\"a\xff" "b\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "a\xef\xbf\xbd" "b");
}

TEST(ParseJson, DeepNestingNeitherOverflowsNorLeaks) {
  const std::size_t depth = 1'000'000;
  std::string deep(depth, '[');
  deep.append(depth, ']');
  auto v = parseJson(deep);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->t, jsonValue::type::array);
  // Destroying the tree at the end of the test must not recurse either.
}

// The result is the index in the list, or -1 without a match. Case is ignored only when no name
// matches exactly: "Aa" would fit "aa" at 0, but the exact name at 1 wins.
TEST(MatchField, ExactMatchPreferred) {
  EXPECT_EQ(matchField("work", {"work", "config"}), 0);
  EXPECT_EQ(matchField("CONFIG", {"work", "config"}), 1);
  EXPECT_EQ(matchField("x", {"work"}), -1);
  EXPECT_EQ(matchField("Aa", {"aa", "Aa"}), 1);
}

TEST(JsonString, EscapesExactly) {
  struct row {
    const char* name;
    // `want` includes the surrounding quotes, which jsonString writes itself. A two-byte character
    // cut after its first byte, as in "a\xc3", comes out as one U+FFFD.
    std::string in, want;
  } rows[] = {
      {"quote and backslash", "a\"b\\", R"("a\"b\\")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lowercase hex", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"angle brackets and ampersand", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"invalid byte as U+FFFD", "a\xc3", "\"a\xef\xbf\xbd\""},
      {"DEL and non-ASCII unchanged", "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
  };
  for (const auto& r : rows) EXPECT_EQ(jsonString(r.in), r.want) << r.name;
}

// Byte order puts capitals before small letters, so "Zed" (Z is 0x5A) precedes "added" (a is
// 0x61). The nested payload is sorted as well as the outer object.
TEST(EncodeJson, MembersInAscendingByteOrderAtEveryLevel) {
  jsonOut msg{{"t", "publish"},
              {"type", "changed"},
              {"payload", jsonOut{{"removed", std::vector<std::string>{}},
                                  {"live", true},
                                  {"added", std::vector<std::string>{"A www 1.2.3.4 ttl 60"}},
                                  {"Zed", static_cast<long long>(7)}}}};
  EXPECT_EQ(encodeJson(msg),
            R"({"payload":{"Zed":7,"added":["A www 1.2.3.4 ttl 60"],"live":true,"removed":[]},"t":"publish","type":"changed"})");
}

TEST(EncodeJson, ListsMadeAsTheyAreWritten) {
  std::size_t made = 0;
  // The lambda holds a reference to `made`, which therefore has to outlive every encoding of the
  // list.
  const jsonOut squares = jsonList(3, [&made](std::size_t k) {
    ++made;
    return jsonOut{static_cast<long long>(k * k)};
  });
  // With a count of 0 the maker is not called, so an empty function may be passed.
  EXPECT_EQ(encodeJson(jsonOut{{"b", squares}, {"a", jsonList(0, {})}}), R"({"a":[],"b":[0,1,4]})");
  // One call for each of k = 0, 1 and 2; placing the list inside another object adds none.
  EXPECT_EQ(made, 3u);
}

TEST(EncodeJsonIndented, TwoSpacesALevelMembersInTheOrderGiven) {
  struct row {
    const char* rule;
    jsonOut value;
    std::string text;
  };
  // Sorting would put ttl before type, so this record shows that the indented form keeps the order
  // given. It is declared before the rows because a maker in them refers to it and runs only
  // during encoding.
  const jsonOut record{{"type", "A"}, {"ttl", 1799LL}};
  const std::vector<row> rows = {
      {"a text alone", jsonOut{"x<y"}, R"("x\u003cy")"},
      {"empty containers stay on their line",
       jsonOut{{"z", jsonOut{std::vector<std::string>{}}}, {"a", jsonList(0, {})}, {"m", jsonOut{}}},
       "{\n  \"z\": [],\n  \"a\": [],\n  \"m\": {}\n}"},
      {"texts and flags", jsonOut{{"list", std::vector<std::string>{"a", "b"}}, {"on", true}},
       "{\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n  \"on\": true\n}"},
      {"a list of objects",
       jsonOut{{"records", jsonList(2, [&](std::size_t) { return record; })}},
       "{\n  \"records\": [\n    {\n      \"type\": \"A\",\n      \"ttl\": 1799\n    },\n"
       "    {\n      \"type\": \"A\",\n      \"ttl\": 1799\n    }\n  ]\n}"},
  };
  // Texts get the same escapes as in the one-line form, and no line feed follows the last bracket.
  for (const auto& r : rows) EXPECT_EQ(encodeJsonIndented(r.value), r.text) << r.rule;
}
