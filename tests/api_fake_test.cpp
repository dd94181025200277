// The fake Namecheap server answers raw requests the way the live API does;
// the end-to-end tests lean on these habits.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api.h"
#include "fake_namecheap.h"
#include "harness.h"

// POSIX leaves the declaration of environ to the program. The last test passes it to posix_spawn
// so that the child runs with the environment of the test.
extern char** environ;

namespace {

// Starts a fresh server for each test, posts hand-written form bodies to it and decodes the
// answers with nc::decodeEnvelope. What a write did to the server is then read from fake.domain,
// past the HTTP answer.
struct fakeServer : ::testing::Test {
  nctest::fakeNamecheap fake;
  std::string key;

  void SetUp() override {
    ASSERT_TRUE(fake.start());
    key = fake.account().ApiKey;
    // The tests count on this one domain with its one record: the list test expects a total of 1,
    // and the refused writes expect one host to remain.
    fake.putDomain({"example.com", true, "NONE", {{"@", "A", "192.0.2.1", 10, 300}}});
  }
  // Has no "&" at either end, so callers start what they add with one. The key goes in without
  // form escaping and so must not hold characters such as "&" or "+".
  std::string credentials() const {
    return "ApiUser=alice&ApiKey=" + key + "&UserName=alice&ClientIp=198.51.100.7";
  }
  // The query is joined to the path as it is, so it is either empty or starts with "?". The result
  // is false when no answer came, which callers check before they use it.
  httplib::Result post(const std::string& query, const std::string& body) {
    httplib::Client c("127.0.0.1", fake.port());
    return c.Post(("/xml.response" + query).c_str(), body, "application/x-www-form-urlencoded");
  }
};

TEST_F(fakeServer, ErrorsBeforeTheCommandHaveNoCommandResponse) {
  struct row {
    const char* rule;
    std::string body, number;
  };
  // The rows are built inside the test because the key is known only after SetUp. An unknown user
  // and a wrong key give the same number, 1011102.
  const row rows[] = {
      {"no API user", "ApiKey=" + key + "&UserName=alice&ClientIp=198.51.100.7", "1010101"},
      {"no API key", "ApiUser=alice&UserName=alice&ClientIp=198.51.100.7", "1010102"},
      {"wrong API key", "ApiUser=alice&ApiKey=nope&UserName=alice&ClientIp=198.51.100.7", "1011102"},
      {"unknown API user", "ApiUser=mallory&ApiKey=" + key + "&UserName=mallory&ClientIp=198.51.100.7", "1011102"},
      {"no client address", "ApiUser=alice&ApiKey=" + key + "&UserName=alice", "1010105"},
      {"client address not IPv4", "ApiUser=alice&ApiKey=" + key + "&UserName=alice&ClientIp=2001:db8::1", "1011105"},
      {"client address not allowed", "ApiUser=alice&ApiKey=" + key + "&UserName=alice&ClientIp=198.51.100.8",
       "1011150"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    // The command itself is valid, so the error can come only from the credentials. The status is
    // still 200: a client has to read the Status attribute to notice the failure.
    auto res = post("", r.body + "&Command=namecheap.domains.getList");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto e = nc::decodeEnvelope(res->body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, "ERROR");
    ASSERT_EQ(e->Errors.size(), 1u);
    EXPECT_EQ(e->Errors[0].Number, r.number);
    EXPECT_EQ(res->body.find("CommandResponse"), std::string::npos);
    EXPECT_NE(res->body.find("<RequestedCommand />"), std::string::npos);
  }
}

TEST_F(fakeServer, NamesWithoutCaseAndQueryMergedWithForm) {
  // Neither half is a whole call: the command and sld are in the query, the credentials and Tld in
  // the form.
  auto res = post("?command=NameCheap.Domains.DNS.GetHosts&sld=example",
                  "APIUSER=alice&apikey=" + key + "&username=alice&CLIENTIP=198.51.100.7&Tld=com");
  ASSERT_TRUE(res);
  auto e = nc::decodeEnvelope(res->body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, "OK");
  EXPECT_NE(res->body.find("<RequestedCommand>namecheap.domains.dns.gethosts</RequestedCommand>"),
            std::string::npos);
  // The two elements differ in case: RequestedCommand comes back all in lower case, while Type has
  // the spelling getHosts whatever the caller sent.
  EXPECT_NE(res->body.find("<CommandResponse Type=\"namecheap.domains.dns.getHosts\">"), std::string::npos);
  ASSERT_EQ(e->CommandResponse.Hosts.Hosts.size(), 1u);
}

TEST_F(fakeServer, WriteAndReadBackLikeTheLiveService) {
  // MX records stay only with the mail setting MX; every record reads back
  // with an MXPref, TTL 1799 where none was sent, a CAA value in quotes.
  struct row {
    const char* rule;
    std::string emailType;
    std::vector<nctest::fakeHost> want;
  };
  // Both rows send the same two records. The MX record has no TTL and gets 1799, the CAA record
  // has no MXPref and gets 10, and the type sent as "mx" is stored as "MX".
  const row rows[] = {
      {"mail setting MX",
       "MX",
       {{"@", "MX", "mail.example.net", 5, 1799}, {"@", "CAA", "0 issue \"ca.example.net\"", 10, 600}}},
      {"mail setting NONE", "NONE", {{"@", "CAA", "0 issue \"ca.example.net\"", 10, 600}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    // In form coding %40 is "@" and "+" is a space, so the second address arrives as "0 issue
    // ca.example.net", without the quotes it is stored with.
    auto res = post("", credentials() +
                            "&Command=namecheap.domains.dns.setHosts&SLD=example&TLD=com&EmailType=" + r.emailType +
                            "&HostName1=%40&RecordType1=mx&Address1=mail.example.net&MXPref1=5"
                            "&HostName2=%40&RecordType2=CAA&Address2=0+issue+ca.example.net&TTL2=600");
    ASSERT_TRUE(res);
    auto e = nc::decodeEnvelope(res->body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->CommandResponse.SetHosts.IsSuccess, "true");
    auto d = fake.domain("example.com");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->EmailType, r.emailType);
    ASSERT_EQ(d->Hosts.size(), r.want.size());
    for (std::size_t i = 0; i < r.want.size(); ++i) {
      EXPECT_EQ(d->Hosts[i].Type, r.want[i].Type);
      EXPECT_EQ(d->Hosts[i].Address, r.want[i].Address);
      EXPECT_EQ(d->Hosts[i].MXPref, r.want[i].MXPref);
      EXPECT_EQ(d->Hosts[i].TTL, r.want[i].TTL);
    }
  }
}

TEST_F(fakeServer, ASetWrittenEmptyGetsTheParkingRecords) {
  // Also when the only records written are MX records that the mail setting
  // drops.
  for (const std::string records : {"", "&EmailType=NONE&HostName1=%40&RecordType1=MX&Address1=mail.example.net"}) {
    SCOPED_TRACE(records);
    auto res = post("", credentials() + "&Command=namecheap.domains.dns.setHosts&SLD=example&TLD=com" + records);
    ASSERT_TRUE(res);
    auto e = nc::decodeEnvelope(res->body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->CommandResponse.SetHosts.IsSuccess, "true");
    auto d = fake.domain("example.com");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Hosts.size(), 2u);
    EXPECT_EQ(d->Hosts[0].Name + " " + d->Hosts[0].Type + " " + d->Hosts[0].Address,
              "www CNAME parkingpage.namecheap.com.");
    EXPECT_EQ(d->Hosts[1].Name + " " + d->Hosts[1].Type + " " + d->Hosts[1].Address, "@ URL http://www.example.com/");
  }
}

TEST_F(fakeServer, ADomainRegisteredElsewhereIsNotInTheListButReadable) {
  nctest::fakeDomain elsewhere{"elsewhere.example", true, "", {{"@", "A", "192.0.2.9", 10, 1799}}};
  elsewhere.Listed = false;
  fake.putDomain(elsewhere);
  // The argument may carry further parameters after the command name. EXPECT is used because
  // ASSERT returns without a value and cannot stand in a lambda that returns one; after a failure
  // the caller gets an empty response.
  auto call = [&](const std::string& command) {
    auto res = post("", credentials() + "&Command=" + command);
    EXPECT_TRUE(res);
    auto e = nc::decodeEnvelope(res ? res->body : "");
    EXPECT_TRUE(e);
    return e ? *e : nc::apiResponse{};
  };
  const auto list = call("namecheap.domains.getList");
  ASSERT_EQ(list.CommandResponse.Domains.size(), 1u);
  EXPECT_EQ(list.CommandResponse.Domains[0].Name, "example.com");
  EXPECT_EQ(list.CommandResponse.Paging.TotalItems, 1);

  const auto info = call("namecheap.domains.getInfo&DomainName=elsewhere.example");
  ASSERT_EQ(info.Errors.size(), 1u);
  EXPECT_EQ(info.Errors[0].Number, "2019166");

  const auto hosts = call("namecheap.domains.dns.getHosts&SLD=elsewhere&TLD=example");
  EXPECT_EQ(hosts.Status, "OK");
  ASSERT_EQ(hosts.CommandResponse.Hosts.Hosts.size(), 1u);
  EXPECT_EQ(hosts.CommandResponse.Hosts.Hosts[0].Address, "192.0.2.9");
}

TEST_F(fakeServer, RefusedWritesLeaveTheSet) {
  struct row {
    const char* rule;
    std::string records, number;
  };
  // Each row has one thing wrong with its only record; 59 is the highest TTL that is still
  // refused.
  const row rows[] = {
      {"a TTL under 60", "&HostName1=a&RecordType1=A&Address1=192.0.2.2&TTL1=59", "2050900"},
      {"an unknown type", "&HostName1=a&RecordType1=SRV&Address1=x", "2050900"},
      {"a record without its address", "&HostName1=a&RecordType1=A", "2050900"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rule);
    auto res = post("", credentials() + "&Command=namecheap.domains.dns.setHosts&SLD=example&TLD=com" + r.records);
    ASSERT_TRUE(res);
    auto e = nc::decodeEnvelope(res->body);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Status, "ERROR");
    ASSERT_FALSE(e->Errors.empty());
    EXPECT_EQ(e->Errors[0].Number, r.number);
    ASSERT_TRUE(fake.domain("example.com"));
    EXPECT_EQ(fake.domain("example.com")->Hosts.size(), 1u);
  }
}

TEST_F(fakeServer, HookSeesEveryWrite) {
  std::vector<std::string> seen;
  // Notes the domain's name and its number of hosts after the write, here "example.com 2". The
  // check follows directly on the answer, so the hook has to run before the server answers.
  fake.onSetHosts([&](const nctest::fakeDomain& d) { seen.push_back(d.Name + " " + std::to_string(d.Hosts.size())); });
  auto res = post("", credentials() + "&Command=namecheap.domains.dns.setHosts&SLD=example&TLD=com"
                                      "&HostName1=a&RecordType1=A&Address1=192.0.2.2&HostName2=b&RecordType2=A&Address2=192.0.2.3");
  ASSERT_TRUE(res);
  EXPECT_EQ(seen, std::vector<std::string>{"example.com 2"});
}

// Runs the server as a separate program: it gets an account file, reports its port on standard
// output, answers a read and a write, passes the written domain to a shell hook and exits on
// SIGTERM.
TEST(fakeProgram, ServesAnAccountFileAndRunsTheHook) {
  nctest::tempDir dir;
  {
    // The inner block closes the stream, which puts the whole text on disk before the program
    // opens the file.
    std::ofstream account(dir.path + "/account.json");
    account << R"({"apiUser": "bob", "apiKey": "key-of-bob", "allowedIps": ["127.0.0.1"],
                   "domains": [{"name": "example.org", "emailType": "MX",
                                "hosts": [{"name": "@", "type": "A", "address": "192.0.2.1", "ttl": 300}]}]})";
  }
  const std::string program = std::string(TOOLS_DIR) + "/fake-namecheap";
  const std::string accountFile = dir.path + "/account.json";
  // The hook gets the domain's name as $1 and the path of a JSON file as $2. The copy is named
  // after the domain, here hooked-example.org.json.
  const std::string hook = "cp \"$2\" \"" + dir.path + "/hooked-$1.json\"";
  int out[2];
  // With O_CLOEXEC the child keeps neither end of the pipe, only the copy that dup2 makes as its
  // standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  // Port 0 lets the system pick a free port, so test runs side by side do not collide. The list
  // has to end with a null pointer.
  const char* argv[] = {program.c_str(), "--listen", "127.0.0.1:0", "--account", accountFile.c_str(), "--hook",
                        hook.c_str(), "--records", dir.path.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself and 0 on success.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  // Stops the program also when an assertion ends the test early.
  struct stopper {
    pid_t pid;
    // The test for pid > 0 matters because kill with 0 signals the whole process group of the
    // test. The wait afterwards leaves no zombie behind.
    ~stopper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } guard{pid};
  // Reading blocks until the program reports its port, so no request goes out too early. If the
  // program exits first, the read meets the end of the pipe, because the parent has closed its own
  // writing end.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with("listening ")) << line;
  // "listening " is 10 characters long, so "listening 40123" gives 40123.
  const int port = std::stoi(line.substr(10));

  httplib::Client client("127.0.0.1", port);
  const std::string credentials = "ApiUser=bob&ApiKey=key-of-bob&UserName=bob&ClientIp=127.0.0.1";
  auto read = client.Post("/xml.response", credentials + "&Command=namecheap.domains.dns.getHosts&SLD=example&TLD=org",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(read);
  auto hosts = nc::decodeEnvelope(read->body);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->CommandResponse.Hosts.Hosts.size(), 1u);
  EXPECT_EQ(hosts->CommandResponse.Hosts.Hosts[0].TTL, "300");

  auto write = client.Post("/xml.response",
                           credentials + "&Command=namecheap.domains.dns.setHosts&SLD=example&TLD=org"
                                         "&HostName1=www&RecordType1=A&Address1=192.0.2.7",
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(write);
  // Opened as soon as the write is answered, so the hook's copy must be complete by then.
  std::ifstream hooked(dir.path + "/hooked-example.org.json");
  std::stringstream text;
  text << hooked.rdbuf();
  // The hook's file holds a single domain object; wrapped in a "domains" array it can be read by
  // the parser for account files.
  auto written = nctest::accountFromJson("{\"domains\": [" + text.str() + "]}");
  ASSERT_TRUE(written) << text.str();
  ASSERT_EQ(written->Domains.size(), 1u);
  ASSERT_EQ(written->Domains[0].Hosts.size(), 1u);
  EXPECT_EQ(written->Domains[0].Hosts[0].Name, "www");
  EXPECT_EQ(written->Domains[0].Hosts[0].Address, "192.0.2.7");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child has been waited for, and the system may give its number to another process, so the
  // guard must no longer kill it.
  guard.pid = 0;
  // A program that simply died of SIGTERM would fail here, since WIFEXITED is false for an end by
  // signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
