#include "confine_run.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api_http.h"
#include "backup.h"
#include "deployment.h"
#include "files.h"
#include "text.h"

namespace nc {

namespace {

// The resolver's and the name service's files, and the devices the libraries
// open when a system call they prefer is missing. The loader's cache is read
// when the C library tries a module that nsswitch.conf names but that is not
// installed (`confine` loaded every one that is): it then finds no file and
// goes on, where a refused cache would be a refusal.
constexpr const char* systemFiles[] = {
    "/etc/resolv.conf", "/etc/hosts",   "/etc/nsswitch.conf", "/etc/gai.conf",
    "/etc/host.conf",   "/etc/ld.so.cache",
    "/dev/null",        "/dev/urandom",
};

// The certificates libcurl trusts by default: its CA bundle and CA directory
// as built, and the directories the directory's links point into (Debian's
// /etc/ssl/certs links each certificate to /usr/share/ca-certificates).
std::vector<std::string> trustStore() {
  std::vector<std::string> paths;
  CURL* h = ::curl_easy_init();
  if (!h) return paths;
  const char* bundle = nullptr;
  const char* directory = nullptr;
  if (::curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) paths.emplace_back(bundle);
  if (::curl_easy_getinfo(h, CURLINFO_CAPATH, &directory) == CURLE_OK && directory) paths.emplace_back(directory);
  const std::string dir = directory ? directory : "";
  ::curl_easy_cleanup(h);
  if (dir.empty()) return paths;

  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical(dir, ec);
  std::vector<std::string> targets;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code linkError;
    if (!it->is_symlink(linkError)) continue;
    const auto target = std::filesystem::canonical(it->path(), linkError);
    if (!linkError && target.parent_path() != self) targets.push_back(target.parent_path().string());
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  paths.insert(paths.end(), targets.begin(), targets.end());
  return paths;
}

// The places where the backups may be kept through a link to storage
// elsewhere: the backups directory itself, and each entry in it, of which
// only the listed domains' directories are followed.
std::vector<storageLink> backupLinks(const std::string& workspace, const std::vector<std::string>& domains) {
  namespace fs = std::filesystem;
  std::vector<storageLink> links{{std::string(backupsDirName), std::nullopt}};
  std::vector<std::string> names;
  const fs::path backups = fs::path(workspace) / backupsDirName;
  std::error_code ec;
  for (auto it = fs::directory_iterator(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const bool listed = std::find(domains.begin(), domains.end(), name) != domains.end();
    auto refused = listed ? std::nullopt : std::optional(name + " is no listed domain");
    links.push_back({joinPath(backupsDirName, name), std::move(refused)});
  }
  return links;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::optional<std::uint16_t> portNumber(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A URL parsed by libcurl's own parser, so that the port is the one libcurl
// will connect to.
struct parsedUrl {
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> handle{::curl_url(), &::curl_url_cleanup};
  bool ok = false;
  parsedUrl(std::string_view url, unsigned flags) {
    ok = handle && ::curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags) == CURLUE_OK;
  }
  // The part, or nothing; freed by libcurl's allocator.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (!ok || ::curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string copy(text);
    ::curl_free(text);
    return copy;
  }
};

}  // namespace

// --- Ports ----------------------------------------------------------------------------

std::optional<std::uint16_t> urlPort(std::string_view url) {
  const parsedUrl u(url, 0);
  const auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return port ? portNumber(port->c_str()) : std::nullopt;
}

std::optional<std::uint16_t> proxyPort(std::string_view proxy) {
  // libcurl takes a proxy without a scheme for an HTTP proxy, and one of any
  // scheme without a port on 1080, but an HTTPS proxy on 443.
  const parsedUrl u(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!u.ok) return std::nullopt;
  if (const auto port = u.part(CURLUPART_PORT)) return portNumber(port->c_str());
  const auto scheme = u.part(CURLUPART_SCHEME);
  return static_cast<std::uint16_t>(scheme && *scheme == "https" ? 443 : 1080);
}

std::vector<std::string> proxiesFor(const std::vector<std::string>& urls) {
  // libcurl's own reading of the environment: https_proxy or HTTPS_PROXY for
  // an https URL, only the lower-case http_proxy for an http one (the upper
  // case one can be set by a CGI request's header), then all_proxy or
  // ALL_PROXY for either.
  std::vector<const char*> names;
  for (const auto& url : urls) {
    if (startsWithNoCase(url, "https:")) names.insert(names.end(), {"https_proxy", "HTTPS_PROXY"});
    else if (startsWithNoCase(url, "http:")) names.push_back("http_proxy");
  }
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  std::vector<std::string> proxies;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value && std::find(proxies.begin(), proxies.end(), value) == proxies.end()) proxies.emplace_back(value);
  }
  return proxies;
}

std::vector<std::uint16_t> tcpPorts(const std::vector<std::string>& urls, const std::vector<std::string>& proxies) {
  std::vector<std::uint16_t> ports{53};  // DNS over TCP, for replies too long for UDP
  for (const auto& url : urls)
    if (const auto port = urlPort(url)) ports.push_back(*port);
  for (const auto& proxy : proxies)
    if (const auto port = proxyPort(proxy)) ports.push_back(*port);
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// --- The allowance --------------------------------------------------------------------

allowance allowanceFor(const deployment& env, const std::string& dir, const std::vector<std::string>& domains) {
  allowance a;
  a.workspace = dir.empty() ? "." : dir;
  auto [storage, notGranted] = followLinks(a.workspace, backupLinks(a.workspace, domains));
  a.storage = std::move(storage);
  a.notGranted = std::move(notGranted);
  a.readable.assign(std::begin(systemFiles), std::end(systemFiles));
  for (auto& path : trustStore()) a.readable.push_back(std::move(path));
  if (!env.caFile.empty()) a.readable.push_back(env.caFile);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime reads the process's maps and threads for the
  // leak check at exit, and the program itself to symbolise a report.
  a.listable.push_back("/proc/self");
  a.readable.push_back("/proc/self/exe");
#endif
  const std::vector<std::string> urls{env.productionEndpoint, env.sandboxEndpoint, env.addressService};
  a.ports = tcpPorts(urls, proxiesFor(urls));
  return a;
}

// --- The run's confinement ---------------------------------------------------------------

std::vector<std::string> confineRun(const deployment& env, const std::string& dir,
                                    const std::vector<std::string>& domains) {
  if (!env.confine) return {};
  (void)makeDirectories(dir);
  // The HTTPS client's set-up reads OpenSSL's configuration (and takes the
  // key log's name out of the environment first); done here, before the
  // ruleset, so that it needs no rule and cannot be skipped unseen.
  prepareHttpExchange();
  const allowance a = allowanceFor(env, dir, domains);
  const auto held = confine(a);
  std::vector<std::string> said;
  if (!held || !held->files) return said;
  for (const auto& n : a.notGranted)
    said.push_back(format("the link %s in the working directory leads to %s, which this run does not reach (%s), "
                          "so nothing is read or saved through it",
                          n.link, n.target, n.why));
  return said;
}

}  // namespace nc
