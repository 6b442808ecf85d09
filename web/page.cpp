/*
 * Locates ui.html from the running program's own folder and serves it, reading the file anew at
 * each call of index().
 */
#include "web/page.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "web/http_refusal.hpp"

std::string program_folder() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().string();
}

std::string page_file_path() {
  const std::filesystem::path folder = program_folder();
  const auto beside = folder / "ui.html";
  // For a program in /usr/lib/mekorot the parent's parent is /usr, which gives
  // /usr/share/mekorot/ui.html.
  const auto installed = folder.parent_path().parent_path() / "share" / "mekorot" / "ui.html";
  const bool is_installed =
      folder.filename() == "mekorot" && folder.parent_path().filename() == "lib";
  // A file beside the program wins even in an installed layout. The path returned may not exist;
  // index() turns that into a 404.
  if (std::filesystem::exists(beside) || !is_installed) return beside.string();
  return installed.string();
}

void index(const std::string& page_file, HttpResponse& response) {
  std::ifstream in(page_file, std::ios::binary);
  if (!in) throw HttpRefusal(404, "the page file ui.html is missing");
  std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  response.status = 200;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(page);
}
