// The JSON value type of the page bridge. Ordered, because the page sees keys in the order the
// launcher writes them ({"players": n, "maxPlayers": m}).
#pragma once

#include <nlohmann/json.hpp>

namespace slv {

using Json = nlohmann::ordered_json;

} // namespace slv
