// JSON reading (order and duplicates kept, invalid UTF-8 tolerated, any
// depth) and writing (sorted members, the escapes of a safe line).
#include <gtest/gtest.h>

#include "json.h"

using namespace nc;

TEST(ParseJson, KeepsOrderAndDuplicates) {
  auto v = parseJson(R"( {"b":1,"a":[true,null,"x"],"b":2.5} )");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "b");
  EXPECT_EQ(v->members[0].value.integer, 1);
  EXPECT_TRUE(v->members[0].value.integral);
  EXPECT_EQ(v->members[2].value.number, 2.5);
  EXPECT_FALSE(v->members[2].value.integral);
  ASSERT_EQ(v->members[1].value.items.size(), 3u);
  EXPECT_TRUE(v->members[1].value.items[1].isNull());
}

TEST(ParseJson, RefusesAnythingButOneValue) {
  for (const char* bad : {"", "   ", "{} {}", "{", "[1,]", "{\"a\":1,}", "nul", "\"\\x\"", "{'a':1}"})
    EXPECT_FALSE(parseJson(bad)) << bad;
}

TEST(ParseJson, InvalidUtf8InStringsReadsAsReplacementCharacter) {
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

TEST(MatchField, ExactMatchPreferred) {
  EXPECT_EQ(matchField("work", {"work", "config"}), 0);
  EXPECT_EQ(matchField("CONFIG", {"work", "config"}), 1);
  EXPECT_EQ(matchField("x", {"work"}), -1);
  EXPECT_EQ(matchField("Aa", {"aa", "Aa"}), 1);
}

TEST(JsonString, EscapesExactly) {
  struct row {
    const char* name;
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
