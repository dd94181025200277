// Namecheap's XML API: the envelope, the form, `call` and `address`, and the
// three commands built on them.
#include "api.h"

#include <pugixml.hpp>

#include <algorithm>
#include <map>

#include "api_http.h"
#include "main.h"
#include "settings.h"
#include "text.h"

namespace nc {

namespace {

constexpr std::size_t answerLimit = 4 * 1024 * 1024;
constexpr std::size_t addressLimit = 256;
constexpr int maxListPages = 50;

// --- Reading the envelope ----------------------------------------------------

std::string_view localName(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}

template <class F>
void eachChild(pugi::xml_node parent, std::string_view name, F f) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) f(c);
}

std::string attribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (localName(a.name()) == name) return a.value();
  return {};
}

// The element's own character data, CDATA sections included.
std::string characterData(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  return text;
}

// An absent or empty element reads as 0; anything but an integer is an error.
bool readCount(pugi::xml_node parent, std::string_view name, long long& out) {
  const pugi::xml_node node = child(parent, name);
  if (!node) return true;
  const std::string data = characterData(node);  // trim gives a view into it
  const std::string_view text = trim(data);
  if (text.empty()) return true;
  const auto n = parseInteger(text);
  if (!n) return false;
  out = *n;
  return true;
}

bool validUtf8Text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// --- The form ----------------------------------------------------------------

void urlEncode(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

bool isTrue(std::string_view flag) { return equalFold(flag, "true"); }

apiError apiFailure(std::string messageText) { return apiError{"", std::move(messageText)}; }

}  // namespace

std::optional<apiResponse> decodeEnvelope(std::string_view body) {
  if (!validUtf8Text(body)) return std::nullopt;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;

  apiResponse r;
  r.Status = attribute(root, "Status");
  eachChild(root, "Errors", [&](pugi::xml_node errors) {
    eachChild(errors, "Error", [&](pugi::xml_node e) {
      r.Errors.push_back({attribute(e, "Number"), characterData(e)});
    });
  });

  const pugi::xml_node command = child(root, "CommandResponse");
  if (!command) return r;
  auto& out = r.CommandResponse;
  if (const pugi::xml_node hosts = child(command, "DomainDNSGetHostsResult")) {
    out.Hosts.Domain = attribute(hosts, "Domain");
    out.Hosts.EmailType = attribute(hosts, "EmailType");
    out.Hosts.IsUsingOurDNS = attribute(hosts, "IsUsingOurDNS");
    eachChild(hosts, "host", [&](pugi::xml_node h) {
      out.Hosts.Hosts.push_back({attribute(h, "Name"), attribute(h, "Type"), attribute(h, "Address"),
                                 attribute(h, "MXPref"), attribute(h, "TTL")});
    });
  }
  if (const pugi::xml_node set = child(command, "DomainDNSSetHostsResult"))
    out.SetHosts.IsSuccess = attribute(set, "IsSuccess");
  if (const pugi::xml_node list = child(command, "DomainGetListResult")) {
    eachChild(list, "Domain", [&](pugi::xml_node d) {
      out.Domains.push_back({attribute(d, "Name"), attribute(d, "IsOurDNS")});
    });
  }
  if (const pugi::xml_node paging = child(command, "Paging")) {
    if (!readCount(paging, "TotalItems", out.Paging.TotalItems) ||
        !readCount(paging, "CurrentPage", out.Paging.CurrentPage) ||
        !readCount(paging, "PageSize", out.Paging.PageSize))
      return std::nullopt;
  }
  return r;
}

std::string formBody(const formParams& params) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(params.size());
  for (const auto& p : params) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string body;
  for (const auto* p : sorted) {
    if (!body.empty()) body += '&';
    urlEncode(body, p->first);
    body += '=';
    urlEncode(body, p->second);
  }
  return body;
}

std::pair<std::string, std::string> splitDomain(std::string_view domain) {
  const auto dot = domain.find('.');
  if (dot == std::string_view::npos) return {std::string(domain), ""};
  return {std::string(domain.substr(0, dot)), std::string(domain.substr(dot + 1))};
}

formParams setHostsParams(std::string_view domain, std::string_view emailType, const std::vector<record>& records) {
  auto [sld, tld] = splitDomain(domain);
  formParams params{{"SLD", sld}, {"TLD", tld}};
  if (!emailType.empty()) params.emplace_back("EmailType", std::string(emailType));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const record& r = records[i];
    const std::string n = std::to_string(i + 1);
    params.emplace_back("HostName" + n, r.Host);
    params.emplace_back("RecordType" + n, r.Type);
    params.emplace_back("Address" + n, r.Type == "CAA" ? caaValue(r.Value) : r.Value);
    if (r.TTL > 0) params.emplace_back("TTL" + n, std::to_string(r.TTL));
    if (r.Type == "MX") params.emplace_back("MXPref" + n, std::to_string(r.MXPref));
  }
  return params;
}

// --- The client --------------------------------------------------------------

// The HTTP client is set up with the run's client, not on its first call,
// so that a call's request leaves as soon as the pacing has logged it.
client::client(plugin& owner) : p(owner) { prepareExchange(); }

std::unique_ptr<client> newClient(plugin& p) { return std::make_unique<client>(p); }

result<std::string> client::address() {
  if (!p.sec.ClientIP.empty()) return p.sec.ClientIP;
  if (!p.cfg.ClientIP.empty()) return p.cfg.ClientIP;
  if (!clientIP.empty()) return clientIP;

  const std::string notFound =
      "This computer's internet address could not be found from the address service; a person sets it as the "
      "Whitelisted IP of the namecheap connection in Team settings, Connections.";
  const httpAnswer answer = exchange({.url = p.env.addressService,
                                      .post = false,
                                      .form = {},
                                      .limit = addressLimit,
                                      .caFile = p.env.caFile,
                                      .timeout = timeout,
                                      .onSend = {}});
  // A body that broke off is no failure of its own: what arrived is used.
  if (!answer.reached || answer.status != 200) return refuse(notFound);
  const auto ip = parseIP(trim(answer.body));
  // Namecheap's allow-list and its ClientIp parameter hold IPv4 addresses only.
  if (!ip || !ip->isIPv4()) return refuse(notFound);
  clientIP = ipText(*ip);
  return clientIP;
}

result<apiResponse> client::call(std::string_view command, const formParams& params) {
  auto ip = address();
  if (!ip) return std::unexpected(ip.error());

  const long long stamp = p.waitForCallRoom();

  std::map<std::string, std::string> form;
  for (const auto& [name, value] : params) form[name] = value;
  form["ApiUser"] = p.sec.APIUser;
  form["ApiKey"] = p.sec.APIKey;
  form["UserName"] = p.sec.APIUser;
  form["ClientIp"] = *ip;
  form["Command"] = std::string(command);

  const formParams wire(form.begin(), form.end());
  const httpAnswer answer = exchange({.url = p.cfg.Sandbox ? p.env.sandboxEndpoint : p.env.productionEndpoint,
                                      .post = true,
                                      .form = formBody(wire),
                                      .limit = answerLimit,
                                      .caFile = p.env.caFile,
                                      .timeout = timeout,
                                      .onSend = [&] { p.restampCall(stamp); }});
  if (!answer.reached) return std::unexpected(apiFailure("Namecheap's API could not be reached."));
  if (answer.readFailed || answer.status != 200)
    return std::unexpected(apiFailure(format("Namecheap's API answered HTTP %d.", answer.status)));

  auto envelope = decodeEnvelope(answer.body);
  if (!envelope) return std::unexpected(apiFailure("Namecheap's answer could not be read."));
  if (equalFold(envelope->Status, "OK")) return std::move(*envelope);

  apiError e{"unknown", "no reason given"};
  if (!envelope->Errors.empty()) {
    e.Number = std::string(trim(envelope->Errors.front().Number));
    e.Message = std::string(trim(envelope->Errors.front().Message));
  }
  return std::unexpected(std::move(e));
}

result<std::vector<accountDomain>> client::domains() {
  std::vector<accountDomain> list;
  for (int page = 1; page <= maxListPages; ++page) {
    auto answer = call("namecheap.domains.getList", {{"PageSize", "100"}, {"Page", std::to_string(page)}});
    if (!answer) return std::unexpected(answer.error());
    const auto& found = answer->CommandResponse.Domains;
    for (const auto& d : found) list.push_back({normaliseDomain(d.Name), isTrue(d.IsOurDNS)});
    if (found.empty()) break;
    if (static_cast<long long>(list.size()) >= answer->CommandResponse.Paging.TotalItems) break;
  }
  return list;
}

result<hostSet> client::getHosts(std::string_view domain) {
  auto [sld, tld] = splitDomain(domain);
  auto answer = call("namecheap.domains.dns.getHosts", {{"SLD", sld}, {"TLD", tld}});
  if (!answer) return std::unexpected(answer.error());

  const auto& result = answer->CommandResponse.Hosts;
  hostSet set;
  set.EmailType = result.EmailType;
  set.OurDNS = isTrue(result.IsUsingOurDNS);
  set.Records.reserve(result.Hosts.size());
  for (const xmlHost& h : result.Hosts) {
    record r;
    r.Type = upper(h.Type);
    r.Host = normaliseHost(h.Name, domain);
    r.Value = r.Type == "CAA" ? caaValue(h.Address) : h.Address;
    r.MXPref = r.Type == "MX" ? parseInteger(h.MXPref).value_or(0) : 0;
    r.TTL = parseInteger(h.TTL).value_or(0);
    set.Records.push_back(std::move(r));
  }
  return set;
}

result<void> client::setHosts(std::string_view domain, std::string_view emailType,
                              const std::vector<record>& records) {
  auto answer = call("namecheap.domains.dns.setHosts", setHostsParams(domain, emailType, records));
  if (!answer) return std::unexpected(answer.error());
  if (!isTrue(answer->CommandResponse.SetHosts.IsSuccess))
    return std::unexpected(apiFailure("Namecheap did not confirm the write (IsSuccess was not true)."));
  return {};
}

deployment defaultDeployment() {
  return deployment{NAMECHEAP_PRODUCTION_ENDPOINT, NAMECHEAP_SANDBOX_ENDPOINT, ADDRESS_SERVICE, "",
                    lookupAuthServers};
}

}  // namespace nc
