// Namecheap API client (not built yet: placeholder).
#include "api.h"

#include "main.h"

namespace nc {

struct httpSession {};

client::client(plugin& owner) : p(owner) {}
client::~client() = default;

std::unique_ptr<client> newClient(plugin& p) { return std::make_unique<client>(p); }

void plugin::waitForCallRoom() {}

}  // namespace nc
