#pragma once

#include <set>
#include <string>
#include <vector>

// One file to bring from the export.
struct Download {
  std::string url;
  std::string path;    // where it is kept, complete; written under path + ".part" until then
  std::string title;   // for messages
  bool links = false;  // a links file (CSV) of the export; otherwise one of its JSON files
};

// Fetches every download whose file is not there yet (or not whole: a JSON file that does not
// parse, a links file without its header or its last line break), several at a time, retrying
// time-outs, dropped connections and 5xx, with a progress line on stderr. Returns the paths the
// export does not have (404). Any other failure throws, naming the URL; finished files stay for the
// next run. A kept file that is not a regular file (a named pipe, a folder) is refused, naming it.
std::set<std::string> download_files(const std::vector<Download>& downloads);

// base + "/" + path with each part percent-encoded.
std::string export_url(const std::string& base, const std::string& path);
