// The process entry: one request on stdin, JSON lines on stdout. The only
// arguments are -V/--version and -h/--help, for the person who meets the
// installed program; the platform starts it with none.
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>

#include "confine.h"
#include "main.h"

namespace {

constexpr std::string_view usageLine = "Usage: namecheap-dns [-h | --help | -V | --version] < request.json\n";

constexpr std::string_view helpText =
    "namecheap-dns reads and changes the DNS host records of domains registered at\n"
    "Namecheap. It is a plugin process of a team platform: the platform writes one\n"
    "JSON request to its standard input, and it answers in JSON lines on standard\n"
    "output, the last one the result; the exit status is 0 when every command\n"
    "succeeded and 1 otherwise.\n"
    "\n"
    "A request; only \"work\" is required:\n"
    "  {\"work\": [{\"instruction\": \"list example.com\"}],\n"
    "   \"config\": {\"domains\": [\"example.com\"], \"mode\": \"dryrun\"},\n"
    "   \"connections\": {\"namecheap\": {\"fields\": {\"apiUser\": \"alice\", \"apiKey\": \"...\"}}},\n"
    "   \"workingDirectory\": \"/var/lib/namecheap-dns\"}\n"
    "\n"
    "Commands, one to a work item:\n"
    "  setup\n"
    "  list <domain>\n"
    "  ensure <domain> <type> <host> <value> [ttl] [mxpref]\n"
    "  remove <domain> <type> <host> [value]\n"
    "  restore <domain> <backup id>\n"
    "  check <domain> <host> <type>\n"
    "\n"
    "  -h, --help     print this text\n"
    "  -V, --version  print the program's name and version\n"
    "\n"
    "The request, the messages, the commands and the settings are described in\n"
    "the README in " DOC_DIR ".\n";

// Said on stderr when a person starts the program at a terminal, which then
// waits for the request as it does for the platform.
constexpr std::string_view terminalNotice =
    "namecheap-dns reads one JSON request on standard input (end it with Ctrl-D); namecheap-dns --help says more.\n";

// Writes a text that a person asked for; a failed write is an error, so that
// `namecheap-dns --version > /dev/full` does not pass for success.
int answer(std::ostream& to, std::string_view text) {
  to << text << std::flush;
  return to ? 0 : 1;
}

// The answer to the process's arguments; run only when there is at least one.
int answerArguments(int argc, char** argv) {
  std::string_view first = argv[1];
  if (first == "-V") first = "--version";
  if (first == "-h") first = "--help";
  if (argc == 2 && first == "--version")
    return answer(std::cout, "namecheap-dns " PROGRAM_VERSION " (" + nc::confinementSummary() + ")\n");
  if (argc == 2 && first == "--help") return answer(std::cout, std::string(usageLine) + "\n" + std::string(helpText));
  if (argc == 2)
    std::cerr << "namecheap-dns: unknown argument \"" << argv[1] << "\"\n";
  else
    std::cerr << "namecheap-dns: takes at most one argument, " << argc - 1 << " given\n";
  std::cerr << usageLine;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nc::prepareProcess();
  if (argc > 1) return answerArguments(argc, argv);
  if (::isatty(STDIN_FILENO)) std::cerr << terminalNotice << std::flush;
  return nc::run(std::cin, nc::standardOutput(), nc::systemClock());
}
