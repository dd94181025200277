// The zone files of the local world: turns a domain's records, as the fake
// Namecheap holds them, into the zone that the registrar's name servers serve.
//
//   world-zone names ACCOUNT                  the account's domains on Namecheap DNS, one a line
//   world-zone split ACCOUNT DIR              each of them as DIR/<domain>.json
//   world-zone zone TEMPLATE DOMAIN SERIAL    the zone of one domain on stdout
//   world-zone merge ACCOUNT DIR              the account with each domain that has a
//                                             DIR/<domain>.json taken from there, on stdout
//
// ACCOUNT is an account file of fake-namecheap; DOMAIN is one domain in the
// form that fake-namecheap writes after every setHosts ({"name", "ourDns",
// "emailType", "hosts": [{"name", "type", "address", "mxpref", "ttl"}]}).
// TEMPLATE is a zone file in which @DOMAIN@, @SERIAL@ and @RECORDS@ are
// replaced.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// One character-string of a zone file: quoted, with every byte outside
// printable ASCII as \DDD (RFC 1035 5.1).
std::string zoneString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A TXT value longer than 255 bytes is served as several character-strings
// of at most 255 bytes each (RFC 1035 3.3.14).
std::string txtData(std::string_view value) {
  if (value.empty()) return "\"\"";
  std::string out;
  for (std::size_t at = 0; at < value.size(); at += 255) {
    if (!out.empty()) out += ' ';
    out += zoneString(value.substr(at, 255));
  }
  return out;
}

// Targets at Namecheap are absolute names whether or not they end in a dot.
std::string absolute(std::string name) {
  if (!name.empty() && name.back() != '.') name += '.';
  return name;
}

// Namecheap reads CAA values back as flags, tag and the value in quotes.
std::string caaData(const std::string& address) {
  std::istringstream in(address);
  std::string flags, tag, rest;
  in >> flags >> tag;
  std::getline(in, rest);
  const auto start = rest.find_first_not_of(' ');
  rest = start == std::string::npos ? "" : rest.substr(start);
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  return flags + " " + lower(tag) + " " + zoneString(rest);
}

// Namecheap serves a host as it holds it, below the domain, whether or not
// it ends in a dot; only the domain itself names the apex.
std::string owner(const std::string& host, const std::string& domain) {
  std::string h = lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h.empty() || h == "@" || h == lower(domain) ? "@" : h;
}

// The zone lines of one domain's records. URL redirects, MXE and ALIAS are
// served by Namecheap's own services rather than as records of their type,
// so they have no line here.
std::string recordLines(const json& domain) {
  std::string out;
  const std::string emailType = upper(domain.value("emailType", std::string()));
  for (const auto& h : domain.value("hosts", json::array())) {
    const std::string type = upper(h.value("type", std::string()));
    const std::string address = h.value("address", std::string());
    long long ttl = h.value("ttl", 1799LL);
    if (ttl <= 0) ttl = 1799;
    std::string data;
    if (type == "A" || type == "AAAA") {
      data = address;
    } else if (type == "CNAME" || type == "NS") {
      data = absolute(address);
    } else if (type == "MX") {
      data = std::to_string(h.value("mxpref", 10LL)) + " " + absolute(address);
    } else if (type == "TXT") {
      data = txtData(address);
    } else if (type == "CAA") {
      data = caaData(address);
    } else {
      continue;
    }
    out += owner(h.value("name", std::string()), domain.value("name", std::string())) + " " + std::to_string(ttl) + " IN " + type + " " + data + "\n";
  }
  // Email forwarding: Namecheap serves its forwarders' MX records itself.
  if (emailType == "FWD") {
    out += "@ 1800 IN MX 10 eforward1.registrar-servers.com.\n";
    out += "@ 1800 IN MX 10 eforward2.registrar-servers.com.\n";
    out += "@ 1800 IN MX 10 eforward3.registrar-servers.com.\n";
    out += "@ 1800 IN MX 15 eforward4.registrar-servers.com.\n";
    out += "@ 1800 IN MX 20 eforward5.registrar-servers.com.\n";
  }
  return out;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size())
    s.replace(at, what.size(), with);
}

bool readJson(const std::string& path, json& j) {
  std::string text;
  if (!readFile(path, text)) return false;
  j = json::parse(text, nullptr, false);
  return !j.is_discarded() && j.is_object();
}

std::vector<json> servedDomains(const json& account) {
  std::vector<json> out;
  for (const auto& d : account.value("domains", json::array()))
    if (d.is_object() && d.value("ourDns", true) && d.contains("name")) out.push_back(d);
  return out;
}

int usage() {
  std::cerr << "usage: world-zone names ACCOUNT | split ACCOUNT DIR | zone TEMPLATE DOMAIN SERIAL | merge ACCOUNT DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  try {
    if (verb == "names" && argc == 3) {
      json account;
      if (!readJson(argv[2], account)) return std::cerr << "world-zone: cannot read " << argv[2] << "\n", 1;
      for (const auto& d : servedDomains(account)) std::cout << lower(d.at("name").get<std::string>()) << "\n";
      return 0;
    }
    if (verb == "split" && argc == 4) {
      json account;
      if (!readJson(argv[2], account)) return std::cerr << "world-zone: cannot read " << argv[2] << "\n", 1;
      for (const auto& d : servedDomains(account)) {
        const std::string name = lower(d.at("name").get<std::string>());
        std::ofstream out(std::filesystem::path(argv[3]) / (name + ".json"));
        out << d.dump(2) << "\n";
        if (!out) return std::cerr << "world-zone: cannot write " << name << "\n", 1;
      }
      return 0;
    }
    if (verb == "merge" && argc == 4) {
      json account;
      if (!readJson(argv[2], account)) return std::cerr << "world-zone: cannot read " << argv[2] << "\n", 1;
      for (auto& d : account["domains"]) {
        json now;
        if (d.is_object() && d.contains("name") &&
            readJson((std::filesystem::path(argv[3]) / (lower(d.at("name").get<std::string>()) + ".json")).string(), now))
          d = now;
      }
      std::cout << account.dump(2) << "\n";
      return std::cout ? 0 : 1;
    }
    if (verb == "zone" && argc == 5) {
      std::string zone;
      json domain;
      if (!readFile(argv[2], zone)) return std::cerr << "world-zone: cannot read " << argv[2] << "\n", 1;
      if (!readJson(argv[3], domain)) return std::cerr << "world-zone: cannot read " << argv[3] << "\n", 1;
      replaceAll(zone, "@RECORDS@\n", recordLines(domain));
      replaceAll(zone, "@DOMAIN@", lower(domain.at("name").get<std::string>()));
      replaceAll(zone, "@SERIAL@", argv[4]);
      std::cout << zone;
      return std::cout ? 0 : 1;
    }
  } catch (const json::exception& e) {
    std::cerr << "world-zone: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
