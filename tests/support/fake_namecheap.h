// A fake of Namecheap's XML API for the tests, answering the way the live
// service does: the ApiResponse envelope in its namespace, error numbers
// before the command runs without a CommandResponse, `host` elements in lower
// case with the extra attributes of live answers, MXPref on every record, TTL
// 1799 where none was set, CAA values read back with their value in quotes,
// HTTP 405 over its optional limit of calls a minute, parking records in a
// set written empty, MX records dropped unless the mail setting is MX (under
// OX and GMAIL the provider's own listed in their place), the Dynamic DNS
// mark ended by every write, and a CAA iodef value that is no mailto: or
// https: URL refused with error 2050900.
//
// It holds one account in memory, serves plain HTTP or HTTPS on loopback,
// answers the API on every path ending in "/xml.response" (GET or POST,
// query and form parameters merged, names matched without regard to case),
// answers the public address service on "/ip" and on "/" (where the public
// service answers), records every request, and can be told to misbehave. It
// also answers namecheap.domains.getInfo, which other Namecheap clients use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "deployment.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nctest {

// One host record as the fake holds it.
struct fakeHost {
  std::string Name;     // as written: "@", "www"
  std::string Type;     // upper case
  std::string Address;  // CAA values with the value part in double quotes
  long long MXPref = 10;
  long long TTL = 1799;
  long long HostId = 0;  // 0: the fake numbers it
  // Kept up to date by Namecheap's Dynamic DNS; setHosts has no way to keep
  // the mark, so every write ends it.
  bool DDNS = false;
};

// The MX records Namecheap lists for a domain whose mail setting is its own
// mail service (OX: Private Email, GMAIL: Google Workspace); none for any
// other setting.
[[nodiscard]] std::vector<fakeHost> providerMX(std::string_view emailType);
// A new domain's set as Namecheap makes it: its parking records.
[[nodiscard]] std::vector<fakeHost> parkingHosts(std::string_view domain);

struct fakeDomain {
  std::string Name;  // lower case, no trailing dot
  bool OurDNS = true;
  std::string EmailType;  // "", "NONE", "MX", "MXE", "FWD", "OX", "GMAIL"
  std::vector<fakeHost> Hosts;
  // False for a domain registered at another registrar that uses Namecheap's
  // DNS: absent from getList, getInfo answers 2019166, getHosts and setHosts
  // work.
  bool Listed = true;
};

struct fakeAccount {
  std::string ApiUser = "alice";
  std::string ApiKey = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> AllowedIPs{"198.51.100.7"};
  std::vector<fakeDomain> Domains;
};

// Reads an account from JSON:
// {"apiUser": "...", "apiKey": "...", "allowedIps": ["..."], "domains": [
//   {"name": "example.com", "ourDns": true, "emailType": "MX", "hosts": [
//     {"name": "@", "type": "A", "address": "192.0.2.1", "mxpref": 10, "ttl": 1800, "ddns": false}],
//    "listed": true}]}
// Members that are absent keep the defaults above. Nothing when unreadable.
[[nodiscard]] std::optional<fakeAccount> accountFromJson(std::string_view text);
// A domain and its records as JSON, in the form of a domain above.
[[nodiscard]] std::string domainJson(const fakeDomain& d);

// One request as it arrived.
struct fakeRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // query first, then form, as sent
  std::string body;
  std::chrono::system_clock::time_point at;
  int remotePort = 0;  // tells one connection from another

  // The last value of a parameter, its name matched without regard to case.
  [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
  // The value of "Command", or empty.
  [[nodiscard]] std::string command() const;
};

// Ways to misbehave on calls of the API (the address service is unaffected).
enum class fault {
  none,
  http500,         // HTTP 500 with a well-formed OK envelope
  notXml,          // HTTP 200 with a body that is no XML
  oversize,        // the normal answer padded with white space to `size` bytes
  slowHead,        // nothing until `delay` has passed
  slowBody,        // the head and part of the body, then nothing for `delay`
  errorNoError,    // Status "ERROR" without an Error element
  notSuccess,      // setHosts answered OK with IsSuccess="false", nothing written
  // setHosts answered as done without doing all of it, as users of the live
  // API report of a change of MX preference alone, or of a CAA flag:
  successNotMade,  // answered OK with IsSuccess="true", nothing written
  ttlKept,         // carried out and answered so, but each record the set held keeps its TTL
  // Refused before the command runs, nothing done:
  limited,         // HTTP 405, as over Namecheap's call limit
  limitedError,    // Status "ERROR" with error 500000 "Too many requests", the older answer to the limit
  unknownError,    // Status "ERROR" with error 2050900 "Unknown error"
  // The call is carried out, and then its answer is lost:
  heldAfterWrite,  // nothing until `delay` has passed
  cutAfterWrite,   // the head and part of the body, then the connection is closed
  closedAfterWrite,  // the connection is closed without a byte of answer
  // The call is carried out, and then answered with an error:
  unknownErrorAfterWrite,  // Status "ERROR" with error 2050900 "Unknown error when processing request"
  // A write carried out late: a gateway in front of the API answers HTTP 504
  // at once, and the write is held until `delay` has passed (carried out
  // with the first call that comes after that) or `landLateWrites` is called.
  lateWrite,
};

struct misbehaviour {
  fault kind = fault::none;
  int times = -1;  // the number of calls affected; -1: every call until changed
  std::chrono::milliseconds delay{0};
  std::size_t size = 0;
  std::string command{};  // only calls of this command misbehave (matched without case); empty: every call
  int status = 500;       // the HTTP status of http500 (a gateway's 502, 503 or 504)
};

class fakeNamecheap {
 public:
  struct options {
    bool https = false;
    std::string certFile, keyFile;  // PEM, for HTTPS
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
  };

  fakeNamecheap();
  explicit fakeNamecheap(options o);
  ~fakeNamecheap();
  fakeNamecheap(const fakeNamecheap&) = delete;
  fakeNamecheap& operator=(const fakeNamecheap&) = delete;

  // Binds and starts serving in a thread of its own; false when it cannot.
  bool start();
  void stop();
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https for HTTPS).
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::string endpoint() const { return url("/xml.response"); }
  [[nodiscard]] std::string sandboxEndpoint() const { return url("/sandbox/xml.response"); }
  [[nodiscard]] std::string addressService() const { return url("/ip"); }

  // --- The account ---
  void setAccount(fakeAccount a);
  [[nodiscard]] fakeAccount account() const;
  // Adds the domain, or replaces the one of that name.
  void putDomain(fakeDomain d);
  [[nodiscard]] std::optional<fakeDomain> domain(std::string_view name) const;
  // Called after every successful setHosts with the domain as it now stands,
  // outside the fake's lock.
  void onSetHosts(std::function<void(const fakeDomain&)> hook);

  // --- The address service ---
  void setAddressAnswer(int status, std::string body);
  // Answers every caller with its own address, as the public service does,
  // in place of the set answer.
  void answerCallerAddress(bool on);

  // --- Behaviour ---
  void misbehave(misbehaviour m);
  // Chooses each API call's misbehaviour, after `misbehave`'s own has run
  // out (its `times` is ignored); none: the call is answered as it should
  // be. Called on the fake's threads, one call at a time.
  void planFaults(std::function<misbehaviour(const fakeRequest&)> plan);
  // 0 turns the limit off; otherwise calls over it within 60 seconds get
  // HTTP 405.
  void limitCallsPerMinute(int n);
  // The following calls of the API get these bodies with HTTP 200, one each
  // and in order, in place of their own answers.
  void cannedAnswers(std::vector<std::string> bodies);
  // Carries out every write that `lateWrite` holds, now, in the order they
  // came; the number carried out.
  int landLateWrites();
  // Carries out the held writes whose `delay` has passed, as the next call
  // would; the number carried out.
  int landDueWrites();
  // Once the next call of `command` (matched without case) is answered, the
  // fake stops listening, as a front end that goes away: its connections
  // close and every later one is refused.
  void stopListeningAfter(std::string command);

  // --- What arrived ---
  [[nodiscard]] std::vector<fakeRequest> requests() const;
  // Only the calls of the API, in order of arrival.
  [[nodiscard]] std::vector<fakeRequest> calls() const;
  void clearRequests();
  // Bytes of answer bodies written by padded (oversize) answers.
  [[nodiscard]] std::size_t paddedBytesSent() const;

 private:
  struct answer;
  void handle(const httplib::Request& req, httplib::Response& res, std::chrono::system_clock::time_point arrived);
  void handleApi(const fakeRequest& r, httplib::Response& res);
  answer respond(const fakeRequest& r, bool& wroteHosts, fakeDomain& written);
  bool pause(std::chrono::milliseconds d);  // false when the fake is stopping
  int landWrites(bool all);                 // the held writes whose time has come, or all
  void closeConnection(int remotePort) const;
  void closeConnections(const std::function<bool(int peerPort)>& which) const;

  options opt_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex m_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  fakeAccount account_;
  std::function<void(const fakeDomain&)> hook_;
  int addressStatus_ = 200;
  std::string addressBody_ = "198.51.100.7\n";
  bool callerAddress_ = false;
  misbehaviour fault_;
  std::function<misbehaviour(const fakeRequest&)> plan_;
  int limit_ = 0;
  std::vector<std::string> canned_;
  std::vector<std::pair<fakeRequest, std::chrono::system_clock::time_point>> late_;  // lateWrite's, and when due
  std::string lastCommand_;  // of stopListeningAfter
  std::vector<std::chrono::system_clock::time_point> accepted_;
  std::vector<fakeRequest> log_;
  std::size_t padded_ = 0;
  long long nextHostId_ = 217000;
};

// A deployment whose production endpoint, sandbox endpoint and address
// service are this fake's, trusting `caFile` for HTTPS.
[[nodiscard]] nc::deployment deploymentFor(const fakeNamecheap& fake, std::string caFile = "");

}  // namespace nctest
