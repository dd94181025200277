// The run's messages on standard output: each line encoded, the API key
// redacted from it as a whole, and the result line with its numbered answers.
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <variant>

#include "json.h"
#include "plugin.h"
#include "text.h"

namespace nc {

// --- Standard output -----------------------------------------------------------

sink standardOutput() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a reader that went away: the line is lost, the run goes on
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

// --- Redaction -------------------------------------------------------------------

namespace {

constexpr std::string_view redacted = "[apiKey]";

std::atomic<std::size_t> formsWorkedOut{0};

std::string withoutQuotes(std::string s) {
  s.pop_back();
  s.erase(0, 1);
  return s;
}

// The position of the next occurrence of `form` at or after `from`. The
// search takes time linear in the text and the form, whatever their bytes.
std::size_t findFrom(std::string_view text, std::string_view form, std::size_t from) {
  if (from > text.size() || form.size() > text.size() - from) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// Walks an encoded line piece by piece, a piece being one byte or one of the
// writer's escapes (\X or \uXXXX), only ever forwards. Escapes occur only
// inside strings and every backslash of a text is itself escaped, so a walk
// from the start of the line finds each one.
struct pieceWalker {
  std::string_view line;
  std::size_t start = 0;  // the start of the piece the walk stands on

  std::size_t endOf(std::size_t s) const {
    if (line[s] != '\\') return s + 1;
    const std::size_t size = s + 1 < line.size() && line[s + 1] == 'u' ? 6 : 2;
    return std::min(line.size(), s + size);
  }
  // The start of the piece that holds byte `i`, at or after the last one asked.
  std::size_t pieceOf(std::size_t i) {
    for (std::size_t e; (e = endOf(start)) <= i;) start = e;
    return start;
  }
};

// Replaces every non-overlapping occurrence of any form, scanning once from
// the left; at one position the longest form wins (the forms come longest
// first). What was put in is never scanned again, so a key that is a piece of
// "[apiKey]" leaves the replacement whole. An occurrence that begins or ends
// inside one of the writer's escapes takes the whole escape with it: a key
// beginning with 0 after "\u0000", or with c after "\u003c", would otherwise
// leave half an escape behind and the line would no longer be JSON.
void redactLine(std::string& line, const std::vector<std::string>& forms) {
  std::vector<std::size_t> next(forms.size());
  bool any = false;
  for (std::size_t f = 0; f < forms.size(); ++f) {
    next[f] = findFrom(line, forms[f], 0);
    any = any || next[f] != std::string_view::npos;
  }
  if (!any) return;
  std::string out;
  out.reserve(line.size());
  pieceWalker walk{line};
  std::size_t from = 0;
  while (true) {
    std::size_t best = std::string_view::npos, which = 0;
    for (std::size_t f = 0; f < forms.size(); ++f) {
      if (next[f] != std::string_view::npos && next[f] < from) next[f] = findFrom(line, forms[f], from);
      if (next[f] < best) best = next[f], which = f;
    }
    if (best == std::string_view::npos) break;
    const std::size_t begin = std::max(from, walk.pieceOf(best));
    out.append(line, from, begin - from);
    out += redacted;
    from = walk.endOf(walk.pieceOf(best + forms[which].size() - 1));
  }
  out.append(line, from);
  line = std::move(out);
}

}  // namespace

keyForms formsOf(std::string_view key) {
  ++formsWorkedOut;
  keyForms k{std::string(key), {}};
  // The key as messages quote it, as the form body of a call carries it (an
  // answer may echo the request), and each of them as the writer encodes it
  // inside a string.
  std::string quotedKey = withoutQuotes(quoted(key));
  std::string wire;
  urlEncode(wire, key);
  for (std::string form : {std::string(key), std::move(quotedKey), std::move(wire)}) {
    std::string encoded = withoutQuotes(jsonString(form));
    k.forms.push_back(std::move(form));
    k.forms.push_back(std::move(encoded));
  }
  std::sort(k.forms.begin(), k.forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  k.forms.erase(std::unique(k.forms.begin(), k.forms.end()), k.forms.end());
  return k;
}

std::size_t keyFormsWorkedOut() { return formsWorkedOut; }

std::string plugin::scrub(std::string line) {
  const std::string& key = sec.APIKey;
  // A key of fewer than 4 bytes is written as it is: it is no key Namecheap
  // gives out (its keys have 32 characters), and so short a text stands in
  // ordinary words and member names, which replacing it would garble. Every
  // form of the key is at least as long as the key, so a shorter line holds
  // none; a longer one pays for comparing the key with the one whose forms
  // are at hand.
  if (key.size() >= 4 && line.size() >= key.size()) {
    if (output.redaction.key != key) output.redaction = formsOf(key);
    redactLine(line, output.redaction.forms);
  }
  return line;
}

// --- Messages ------------------------------------------------------------------

void plugin::emit(const jsonOut& message) { emitLine(encodeJson(message)); }

void plugin::emitLine(std::string line) {
  line = scrub(std::move(line));
  line += '\n';
  if (output.sink) output.sink(line);
}

void plugin::progress(std::string_view status) { emit({{"t", "progress"}, {"status", std::string(status)}}); }

void plugin::publish(std::string_view type, jsonOut payload) {
  emit({{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

// --- The result line -------------------------------------------------------------

namespace {

// A result message; the text is moved in, never copied: it may be as large
// as the request.
jsonOut resultMessage(bool ok, std::string text) {
  jsonOut m;
  m.fields.push_back({"t", "result"});
  m.fields.push_back({"ok", ok});
  m.fields.push_back({ok ? "output" : "error", jsonOut(std::move(text))});
  return m;
}

}  // namespace

// Each piece is encoded straight into its place in a line sized once, and
// dropped as soon as it is in, so that the answers are never held twice.
std::string resultLine(bool ok, std::deque<std::string>& pieces) {
  const std::string shell = encodeJson(resultMessage(ok, ""));
  const std::string member = ok ? R"("output":"")" : R"("error":"")";
  const std::size_t at = shell.find(member) + member.size() - 1;
  std::size_t size = shell.size() + 64;
  for (const auto& piece : pieces) size += jsonTextSize(piece);
  std::string line;
  line.reserve(size);
  line.append(shell, 0, at);
  for (; !pieces.empty(); pieces.pop_front()) appendJsonText(line, pieces.front());
  line.append(shell, at);
  return line;
}

// The answers are held until the run ends: a short one is put in a string of
// its exact size, which drops the spare room it was built with; a long one
// (beyond a memory page) gets the number in place, since copying it would
// hold it twice for a moment.
std::string numbered(std::string answer, std::size_t n) {
  constexpr std::size_t copiedUpTo = 4096;
  const std::string prefix = format(n > 1 ? "\n\n%d. " : "%d. ", n);
  if (answer.size() > copiedUpTo) return answer.insert(0, prefix);
  std::string piece;
  piece.reserve(prefix.size() + answer.size());
  piece += prefix;
  piece += answer;
  return piece;
}

std::string takeMessage(error& e) {
  if (auto* r = std::get_if<refusal>(&e)) return std::move(r->text);
  if (auto* f = std::get_if<failure>(&e)) return std::move(f->text);
  return message(e);
}

void plugin::fail(std::string text) { emit(resultMessage(false, std::move(text))); }

void plugin::refused(std::string_view command, std::string_view domain, const error& e) {
  // A change that was made has been published as "changed", and one that may
  // have been made is not known to be refused: a refusal would tell the
  // platform that nothing changed.
  if (const auto* f = std::get_if<failure>(&e); f != nullptr && f->Write != writeState::none) return;
  jsonOut payload{{"command", std::string(command)}, {"reason", message(e)}};
  if (!domain.empty()) payload.fields.push_back({"domain", std::string(domain)});
  publish("refused", std::move(payload));
}

}  // namespace nc
