// Shows the program's answer to a person: reads its JSON lines on stdin and
// prints each message in words, the result's text with its line breaks.
// Used by scripts/demo.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    const auto m = nlohmann::json::parse(line, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      std::cout << "  (not a message) " << line << "\n";
      continue;
    }
    const std::string kind = m.value("t", "");
    if (kind == "progress") {
      std::cout << "  progress: " << m.value("status", "") << "\n";
    } else if (kind == "publish") {
      std::cout << "  publish " << m.value("type", "") << ": " << m.value("payload", nlohmann::json()).dump() << "\n";
    } else if (kind == "result") {
      const bool ok = m.value("ok", false);
      std::string text = m.value(ok ? "output" : "error", "");
      std::string indented = "    ";
      for (char c : text) indented += c == '\n' ? std::string("\n    ") : std::string(1, c);
      std::cout << (ok ? "  result, ok:\n" : "  result, failed:\n") << indented << "\n";
    } else {
      std::cout << "  " << line << "\n";
    }
  }
  return 0;
}
