#pragma once

#include <string>

// Whether a mekorot answers at url (the page's address): its /books, fetched directly (never
// through a proxy) within a second or two, is the library's description. False for another
// program on the port, for one that does not answer, and for anything else.
bool mekorot_answers_at(const std::string& url);
