#pragma once

#include <string>

// url itself when it uses https, or plain http to this machine (which would otherwise carry a key
// or a download in clear over a network); throws naming the setting otherwise.
std::string checked_url(const std::string& url, const std::string& setting);

// Whether url (already checked) names this machine: its requests never go through a proxy, which
// would carry them, and the key, elsewhere in clear.
bool is_loopback_url(const std::string& url);
