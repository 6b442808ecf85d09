#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

struct ImportRun {
  int status = -1;
  std::string out, err;
};

// The built mekorot-import run with those arguments, to its end (a minute at most).
inline ImportRun run_import(const std::vector<std::string>& args, const EnvChanges& env = {}) {
  TempDir logs;
  std::vector<std::string> argv{MEKOROT_IMPORT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, logs.path.string(), env, (logs / "out").string(),
                     (logs / "err").string());
  const auto status = child.wait_exit(std::chrono::seconds(60));
  return {status.value_or(-1), read_file(logs / "out"), read_file(logs / "err")};
}

// The places of a places file that mekorot-import wrote, a line each, without its header (the
// digest of the text it was made for).
inline std::vector<std::string> places_of(const std::filesystem::path& refs) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(refs));
  for (std::string line; std::getline(in, line);) {
    if (!(lines.empty() && line.starts_with("#mekorot-places "))) lines.push_back(line);
  }
  return lines;
}
