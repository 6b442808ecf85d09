#include "import/download.hpp"

#include <curl/curl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>

#include "corpus/file_io.hpp"
#include "embedding/curl_exchange.hpp"
#include "import/links_csv.hpp"
#include "import/regular_file.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int MAX_ATTEMPTS = 6;
constexpr std::size_t IN_FLIGHT = 4;
constexpr auto FIRST_RETRY_DELAY = std::chrono::milliseconds(250);
// The export's largest file, its index, is some 20 MB; a body past this is not one of its files
// (an endless answer, or a compressed one that unpacks without end).
constexpr curl_off_t MAX_FILE_BYTES = 128LL << 20;
// A line slower than this for a minute, or a file that takes longer than this in all, is cut.
constexpr long LOW_SPEED_BYTES = 1024;
constexpr long LOW_SPEED_SECONDS = 60;
constexpr long FILE_TIME_LIMIT_MS = 15L * 60 * 1000;

// Removes a file left half-written, unless it was kept.
struct PartFileRemover {
  void operator()(std::string* part) const {
    std::error_code ignored;
    fs::remove(*part, ignored);
    delete part;
  }
};
using PartFile = std::unique_ptr<std::string, PartFileRemover>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One file on its way, on its own easy handle.
struct FileFetch {
  const Download* download = nullptr;
  CurlEasy easy;
  std::unique_ptr<std::FILE, FileCloser> file;
  PartFile part;
  char error[CURL_ERROR_SIZE] = {};
  int attempts = 0;
  std::chrono::steady_clock::time_point not_before{};
  curl_off_t written = 0;
  bool too_large = false;
  int write_error = 0;  // errno of a failed write
};

struct FetchProgress {
  std::size_t files_done = 0, files_total = 0;
  curl_off_t bytes = 0;
  bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::chrono::steady_clock::time_point shown{};

  // flowing: the bytes of the files still on their way.
  void show(bool last = false, curl_off_t flowing = 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!last && (!terminal || now - shown < std::chrono::milliseconds(200))) return;
    shown = now;
    constexpr std::size_t WIDTH = 30;
    const std::size_t filled = files_total ? WIDTH * files_done / files_total : WIDTH;
    const std::string bar = std::string(filled, '#') + std::string(WIDTH - filled, '.');
    char line[160];
    std::snprintf(line, sizeof line, "mekorot-import: [%s] %zu of %zu files, %.1f MB", bar.c_str(),
                  files_done, files_total, static_cast<double>(bytes + flowing) / 1e6);
    std::cerr << (terminal ? "\r" : "") << line << (last || !terminal ? "\n" : "") << std::flush;
  }
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<FileFetch*>(user);
  const std::size_t bytes = size * n;
  if (t.written + static_cast<curl_off_t>(bytes) > MAX_FILE_BYTES) {
    t.too_large = true;
    return 0;  // ends the transfer
  }
  const std::size_t kept = std::fwrite(data, 1, bytes, t.file.get());
  if (kept != bytes) t.write_error = errno;
  t.written += static_cast<curl_off_t>(kept);
  return kept;
}

void start(CURLM* multi, FileFetch& t) {
  const std::string part = t.download->path + ".part";
  fs::create_directories(fs::path(part).parent_path());
  // What an earlier run left under this name goes first: opening a named pipe left there to write
  // would wait for a reader. "x" then takes only the new file.
  fs::remove(part);
  t.file.reset(std::fopen(part.c_str(), "wbx"));
  if (!t.file) throw_file_error("cannot write", part, errno);
  t.part.reset(new std::string(part));
  t.written = 0;
  t.too_large = false;
  t.write_error = 0;
  t.easy = new_easy_handle();
  CURL* easy = t.easy.get();
  curl_easy_setopt(easy, CURLOPT_URL, t.download->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "mekorot-import/" MEKOROT_VERSION);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
  // A stalled or dripping transfer is cut, not a slow one: large files take minutes on a slow
  // line.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, FILE_TIME_LIMIT_MS);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, MAX_FILE_BYTES);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  ++t.attempts;
  curl_multi_add_handle(multi, easy);
}

// 408, 429 and 5xx but 501 are worth another try, as transport failures that may pass are.
bool worth_retrying(CURLcode result, long status) {
  if (result != CURLE_OK) return is_transient(result);
  return classify_status(status) == Verdict::throttled ||
         classify_status(status) == Verdict::transient;
}

enum class Outcome { done, missing, retry };

// Every file of the export is a JSON object; a page of HTML or a body cut short is not.
bool is_json_object(const std::string& path) {
  const simdjson::padded_string bytes = read_regular_file(path);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return !parser.parse(bytes).get(root) && root.is_object();
}

bool arrived_whole(const Download& d, const std::string& path) {
  return d.links ? is_whole_links_csv(path) : is_json_object(path);
}

const char* kind_of(const Download& d) { return d.links ? "links file" : "JSON file"; }

// Flushes the finished file to disk and checks it; false when it must be fetched again.
bool keep_file(FileFetch& t) {
  const bool flushed = std::fflush(t.file.get()) == 0 && ::fsync(::fileno(t.file.get())) == 0;
  if (!flushed && !t.write_error) t.write_error = errno;
  t.file.reset();
  if (t.write_error) return false;
  if (!arrived_whole(*t.download, *t.part)) {
    std::cerr << "mekorot-import: " << t.download->url << " did not arrive as a whole "
              << kind_of(*t.download) << "; fetching it again" << std::endl;
    return false;
  }
  durable_rename(*t.part, t.download->path);
  delete t.part.release();  // renamed into place: nothing left to remove
  return true;
}

std::string write_failure(const FileFetch& t) {
  std::string message = "cannot write " + *t.part + ": " + std::strerror(t.write_error);
  if (t.write_error == ENOSPC || t.write_error == EDQUOT) {
    message += " (the disk is full: free some space, then run mekorot-import again)";
  }
  return message;
}

std::string transfer_failure(const FileFetch& t, CURLcode result, long status) {
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return "cannot download " + t.download->title + " (" + t.download->url + "): it is larger " +
           "than " + std::to_string(MAX_FILE_BYTES >> 20) + " MB, which no file of the export is";
  }
  std::string why = result != CURLE_OK ? (t.error[0] ? t.error : curl_easy_strerror(result))
                                       : "the server answered " + std::to_string(status);
  if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
      result == CURLE_COULDNT_RESOLVE_PROXY) {
    why += "; without a network, give a local copy of the export with --from DIR";
  }
  return "cannot download " + t.download->title + " (" + t.download->url + "): " + why;
}

// What a finished transfer means; throws for a failure that another try will not mend.
Outcome finish(FileFetch& t, CURLcode result, FetchProgress& progress) {
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (result == CURLE_OK && status == 200) {
    if (keep_file(t)) {
      progress.bytes += t.written;
      return Outcome::done;
    }
    t.part.reset();
    if (t.write_error) throw std::runtime_error(write_failure(t));
    if (t.attempts < MAX_ATTEMPTS) return Outcome::retry;
    throw std::runtime_error("cannot download " + t.download->title + " (" + t.download->url +
                             "): the server sent something other than its " +
                             (t.download->links ? "CSV, " : "JSON, ") + std::to_string(t.attempts) +
                             " times");
  }
  t.file.reset();
  const int write_error = t.write_error;
  const std::string failure = write_error ? write_failure(t) : transfer_failure(t, result, status);
  t.part.reset();
  if (result == CURLE_OK && status == 404) return Outcome::missing;
  if (write_error) throw std::runtime_error(failure);
  if (!t.too_large && worth_retrying(result, status) && t.attempts < MAX_ATTEMPTS) {
    return Outcome::retry;
  }
  throw std::runtime_error(failure);
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

std::set<std::string> download_files(const std::vector<Download>& downloads) {
  std::deque<FileFetch> waiting;
  std::set<std::string> queued_paths;  // a file two titles need is fetched once
  for (const Download& d : downloads) {
    // A named pipe or a folder in a kept file's place is refused, naming it.
    if (regular_file_exists(d.path) && !arrived_whole(d, d.path)) {
      // Kept by an earlier version, which took a cut or wrong answer for a whole file.
      std::cerr << "mekorot-import: " << d.path << " is not a whole " << kind_of(d)
                << "; fetching it again" << std::endl;
      fs::remove(d.path);
    }
    if (!fs::exists(d.path) && queued_paths.insert(d.path).second) {
      waiting.push_back(FileFetch{&d, nullptr, nullptr, nullptr, {}, 0, {}, 0, false, 0});
    }
  }
  std::set<std::string> missing;
  if (waiting.empty()) return missing;
  new_easy_handle();  // initialises curl once
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  FetchProgress progress{0, waiting.size()};
  std::list<FileFetch> running;  // a list keeps the addresses the handles point to
  while (!waiting.empty() || !running.empty()) {
    const auto now = std::chrono::steady_clock::now();
    while (running.size() < IN_FLIGHT && !waiting.empty() && waiting.front().not_before <= now) {
      running.push_back(std::move(waiting.front()));
      waiting.pop_front();
      start(multi.get(), running.back());
    }
    int still = 0;
    curl_multi_perform(multi.get(), &still);
    curl_off_t flowing = 0;
    for (const FileFetch& t : running) flowing += t.written;
    progress.show(false, flowing);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      FileFetch* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi.get(), msg->easy_handle);
      const Outcome outcome = finish(*t, result, progress);
      if (outcome == Outcome::missing) missing.insert(t->download->path);
      if (outcome == Outcome::retry) {
        t->easy.reset();
        t->not_before = std::chrono::steady_clock::now() + FIRST_RETRY_DELAY * (1 << t->attempts);
        waiting.push_back(std::move(*t));
      } else {
        ++progress.files_done;
      }
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (&*it == t) {
          running.erase(it);
          break;
        }
      }
      progress.show();
    }
    if (running.empty() && !waiting.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
  }
  progress.show(true);
  return missing;
}

std::string export_url(const std::string& base, const std::string& path) {
  CurlEasy easy = new_easy_handle();
  std::string url = base;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    char* encoded = curl_easy_escape(easy.get(), part.c_str(), static_cast<int>(part.size()));
    url += "/";
    url += encoded ? encoded : "";
    curl_free(encoded);
    start = slash + 1;
  }
  return url;
}
