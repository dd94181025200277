// The run's messages on standard output: the sink that takes each line, the
// redaction of the API key from every line, a command's outcome rendered as
// its answer and its events, and the result line. The writing itself is done
// by the plugin (`plugin::emit` and the operations built on it, defined in
// output.cpp).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "json.h"
#include "outcome.h"

namespace nc {

// Receives each message line, line feed included, in one piece.
using sink = std::function<void(std::string_view)>;

// Standard output, each line handed over at once with write(2); a failed
// write is ignored and the run goes on.
[[nodiscard]] sink standardOutput();

// The forms in which the API key can stand in a written line, longest first:
// as it is, as messages quote it and as a call's form body carries it, each
// also as the JSON writer encodes it.
struct keyForms {
  std::string key;
  std::vector<std::string> forms;
};
[[nodiscard]] keyForms formsOf(std::string_view key);
// How often `formsOf` has run in this process: a run works the forms out once,
// not once a line.
[[nodiscard]] std::size_t keyFormsWorkedOut();

// The output's state in a run.
struct outputState {
  nc::sink sink;
  keyForms redaction;  // of the API key, worked out at the first line that could hold it
};

// --- A command's outcome, rendered ---

// What one command line gives the run's result: its text, and whether it
// failed the run.
struct answer {
  std::string text;
  bool ok = true;
};

// An event for the platform: its type ("refused", "changed", "record") and
// its payload.
struct event {
  std::string type;
  jsonOut payload;
};

struct rendered {
  answer Answer;
  std::vector<event> Events;  // in the order they are published
};

// The answer and the events of an outcome of `command` on `domain` (each
// empty when the line named none), both made from the same fields: a refusal
// (but not of a line without a command) is published as "refused" with the
// answer's text as its reason; a write that was made as "changed" (with
// "extra" and "unverified" where they apply) and, once confirmed, one
// "record" event for each of its first 25 edits; a write whose outcome is not
// known as nothing.
[[nodiscard]] rendered render(std::string_view command, std::string_view domain, outcome o);
// What a confirmation of a change of `domain` found, in the words of a made
// change's answer: one line per edit with its verdict and what a record not
// yet live means, or why the name servers were not asked.
[[nodiscard]] std::string confirmationText(std::string_view domain, const confirmation& confirmed);

// --- The result line ---

// The result line of a run (without its line feed and not yet redacted), its
// text the pieces one after another; the pieces are used up.
[[nodiscard]] std::string resultLine(bool ok, std::deque<std::string>& pieces);
// An answer of several with its number `n` (from 1) before it, and a blank
// line before it but for the first.
[[nodiscard]] std::string numberedAnswer(std::string text, std::size_t n);

}  // namespace nc
