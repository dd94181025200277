// Reads arbitrary bytes as a DNS reply: the reader must never crash, read out
// of bounds or loop, and must give either a reply or the one unreadable-answer
// error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns.h"
#include "dns_internal.h"

namespace {

// A name read from a reply is at most 255 bytes on the wire (RFC 1035 3.1),
// so at most 253 as text.
bool nameFits(const std::string& name) { return name.size() <= 253; }

bool recordsFit(const std::vector<nc::rr>& records) {
  for (const auto& r : records) {
    if (!nameFits(r.Name)) return false;
    const bool nameValue = r.Type == 2 || r.Type == 5 || r.Type == 15;
    if (nameValue && !nameFits(r.Value)) return false;
    if (r.Type != 15 && r.Pref != 0) return false;
    if (r.Type != 6 && r.SOAMin != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> msg(data, size);
  auto reply = nc::parseReply(msg);
  if (!reply) {
    if (reply.error() != nc::unreadableAnswer) std::abort();
    return 0;
  }
  // What the header says, the reply holds.
  if (size < 12) std::abort();
  const unsigned answers = static_cast<unsigned>(data[6] << 8 | data[7]);
  const unsigned authorities = static_cast<unsigned>(data[8] << 8 | data[9]);
  if (reply->ID != (data[0] << 8 | data[1]) || reply->Answer.size() != answers ||
      reply->Authority.size() != authorities || reply->Rcode != (data[3] & 0x0f))
    std::abort();
  if (!recordsFit(reply->Answer) || !recordsFit(reply->Authority)) std::abort();
  return 0;
}
