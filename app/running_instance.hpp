#pragma once

#include <optional>
#include <string>

// The folder served by a mekorot that answers at url (the page's address): its /books, fetched
// directly (never through a proxy) within a second or two, is the library's description, and
// names the folder it reads (empty when it does not). Nothing for another program on the port,
// for one that does not answer, and for anything else.
std::optional<std::string> folder_served_at(const std::string& url);
