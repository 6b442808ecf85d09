// The menu entry's start script, packaging/mekorot-desktop, run as the menu runs it: what a user
// who sees no terminal must be told arrives as a desktop notification, and nothing else changes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/mekorot_run.hpp"

namespace {

using namespace std::chrono_literals;

// A plain socket listening on the port, as another program holding it would.
struct ListeningSocket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  explicit ListeningSocket(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      throw std::runtime_error("cannot listen on the port");
    }
  }
  ~ListeningSocket() { ::close(fd); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
};

enum class Notifier { recording, failing, missing };

// The script installed beside the program, as the package lays them out, started with a home
// of its own and stand-ins for notify-send (each call's arguments, each in [], then "--") and
// xdg-open first on PATH.
struct DesktopStart {
  TempDir home;
  TempDir bin;
  TempDir installed;
  TempDir scratch;  // its TMPDIR
  std::unique_ptr<ChildProcess> process;

  std::filesystem::path library = home / ".local/share/mekorot";
  std::filesystem::path notified() const { return bin / "notified"; }
  std::string out() const { return read_file(bin / "stdout"); }
  std::string err() const { return read_file(bin / "stderr"); }

  void start(Notifier notifier = Notifier::recording, EnvChanges env = {}) {
    std::filesystem::copy_file(MEKOROT_SOURCE_DIR "/packaging/mekorot-desktop",
                               installed / "mekorot-desktop",
                               std::filesystem::copy_options::overwrite_existing);
    if (!std::filesystem::is_symlink(installed / "mekorot")) {
      std::filesystem::create_symlink(MEKOROT_BIN, installed / "mekorot");
    }
    write_script("xdg-open",
                 "grep SigIgn /proc/$$/status > '" + (bin / "browser.sig").string() + "'\n");
    if (notifier == Notifier::recording) {
      write_script("notify-send", "for a; do printf '[%s]\\n' \"$a\"; done >> '" +
                                      notified().string() + "'\necho -- >> '" +
                                      notified().string() + "'\n");
    } else if (notifier == Notifier::failing) {
      write_script("notify-send", "echo 'cannot connect to the session bus' >&2\nexit 1\n");
    }
    env.try_emplace("HOME", home.path.string());
    env.try_emplace("XDG_DATA_HOME", std::nullopt);
    env.try_emplace("PATH", bin.path.string() + ":/usr/bin:/bin");
    env.try_emplace("COHERE_API_KEY", "");
    env.try_emplace("TMPDIR", scratch.path.string());
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{(installed / "mekorot-desktop").string()}, home.path.string(), env,
        (bin / "stdout").string(), (bin / "stderr").string());
  }

  // Waits until the port accepts connections; false if the script ended or time ran out.
  bool wait_listening() {
    for (int i = 0; i < 1000 && process->running(); ++i) {
      if (port_accepts(5000)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What the script left in its temporary folder once it ended: nothing.
  bool left_nothing() const { return std::filesystem::is_empty(scratch.path); }

  // Stopped as the session stops it, so that it can clean up.
  ~DesktopStart() {
    if (process) process->stop();
  }

  void write_script(const std::string& name, const std::string& body) const {
    write_file(bin / name, "#!/bin/sh\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }
};

TEST(Desktop, AStartThatCannotServeIsNotifiedAndKeepsItsStatus) {
  ListeningSocket other(5000);
  for (const auto notifier : {Notifier::recording, Notifier::failing, Notifier::missing}) {
    SCOPED_TRACE(static_cast<int>(notifier));
    DesktopStart desktop;
    desktop.start(notifier);
    ASSERT_EQ(desktop.process->wait_exit(20s), 1) << desktop.err();
    EXPECT_TRUE(desktop.left_nothing());
    const std::string failure =
        "cannot listen on 127.0.0.1:5000 (is the port taken, perhaps by another mekorot?)";
    // Standard error still carries it, as started from a terminal.
    EXPECT_EQ(lines_of(desktop.err()), std::vector<std::string>{"mekorot: " + failure});
    EXPECT_EQ(desktop.out(), "");
    if (notifier == Notifier::recording) {
      EXPECT_EQ(read_file(desktop.notified()),
                "[--app-name=Mekorot]\n[--icon=mekorot]\n[--]\n[Mekorot could not start]\n[" +
                    failure + "]\n--\n");
    }
  }
}

// Stopped by the session (SIGTERM) or by Ctrl-C sent to the script alone: mekorot stops as
// it would by itself, with status 0, its lines unchanged, and nothing is notified. Run in the
// background of a shell, it still leaves Ctrl-C to the browser it starts.
TEST(Desktop, AStartThatServesIsLeftAloneAndStopsOnTheSessionsSignals) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    DesktopStart desktop;
    desktop.start();
    ASSERT_TRUE(desktop.wait_listening()) << desktop.err();
    EXPECT_EQ(lines_of(desktop.out()), (std::vector<std::string>{
                                           "❌ הקובץ rashi.txt לא נמצא!",
                                           "❌ הקובץ shulchan_aruch.txt לא נמצא!",
                                           "❌ הקובץ rambam.txt לא נמצא!",
                                           "❌ הקובץ gemara.txt לא נמצא!",
                                           "❌ הקובץ tosafot.txt לא נמצא!",
                                       }));
    httplib::Client client("127.0.0.1", 5000);
    const auto books = client.Get("/books");
    ASSERT_TRUE(books);
    EXPECT_EQ(nlohmann::json::parse(books->body)["folder"], desktop.library.string());
    for (int i = 0; i < 100 && read_file(desktop.bin / "browser.sig").empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string sig = read_file(desktop.bin / "browser.sig");  // "SigIgn:\t<hex mask>"
    ASSERT_FALSE(sig.empty());
    const unsigned long ignored = std::stoul(sig.substr(sig.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << (SIGINT - 1)), 0u) << sig;
    ::kill(desktop.process->pid, signal);
    EXPECT_EQ(desktop.process->wait_exit(10s), 0) << desktop.err();
    EXPECT_TRUE(desktop.left_nothing());
    EXPECT_FALSE(port_accepts(5000));  // mekorot itself has ended
    const std::string err = desktop.err();
    EXPECT_NE(err.find("mekorot: serving on http://127.0.0.1:5000/"), std::string::npos) << err;
    EXPECT_NE(err.find(signal == SIGINT ? "stopped by Ctrl-C" : "stopped by SIGTERM"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(desktop.notified())) << read_file(desktop.notified());
  }
}

// A session that kills the script outright (SIGKILL, which it cannot pass on) still stops
// mekorot rather than leaving it serving with no one to stop it.
TEST(Desktop, AScriptKilledOutrightTakesMekorotWithIt) {
  DesktopStart desktop;
  desktop.start();
  ASSERT_TRUE(desktop.wait_listening()) << desktop.err();
  ::kill(desktop.process->pid, SIGKILL);
  EXPECT_EQ(desktop.process->wait_exit(10s), 128 + SIGKILL);
  for (int i = 0; i < 500 && port_accepts(5000); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(port_accepts(5000));
  for (int i = 0; i < 500 && desktop.err().find("stopped by") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(desktop.err().find("mekorot: stopped by SIGTERM"), std::string::npos) << desktop.err();
}

// The menu entry clicked while a mekorot started in a terminal serves another folder: the
// notification says which library the page shows. A library folder whose name is shell code
// is passed as text, never run.
TEST(Desktop, ASecondStartNotifiesWhenTheRunningOneServesAnotherFolder) {
  TempDir data;
  const auto odd = data / "it's $(touch ran) `touch ran-too`";
  std::filesystem::create_directory(odd);
  MekorotRun first;
  first.key = "";
  first.start();
  ASSERT_TRUE(first.wait_listening()) << first.err();

  DesktopStart desktop;
  desktop.start(Notifier::recording, {{"XDG_DATA_HOME", odd.string()}});
  ASSERT_EQ(desktop.process->wait_exit(10s), 0) << desktop.err();
  EXPECT_TRUE(desktop.left_nothing());
  const std::string library = (odd / "mekorot").string();
  EXPECT_EQ(read_file(desktop.notified()),
            "[--app-name=Mekorot]\n[--icon=mekorot]\n[--]\n[Mekorot serves another folder]\n"
            "[already running on http://127.0.0.1:5000/, serving " +
                first.work.path.string() + "; opening it in the browser\nthe books of " + library +
                " are not the ones served; to serve them, stop the running mekorot first (the "
                "page's close button or Ctrl-C), then start it here again]\n--\n");
  EXPECT_EQ(desktop.out(), "");
  for (const auto& folder : {odd, odd / "mekorot", desktop.home.path}) {
    EXPECT_FALSE(std::filesystem::exists(folder / "ran")) << folder;
    EXPECT_FALSE(std::filesystem::exists(folder / "ran-too")) << folder;
  }
  EXPECT_TRUE(first.process->running());

  // Clicked again while the menu's own start serves: nothing to tell.
  first.process->stop();
  DesktopStart menus;
  menus.start();
  ASSERT_TRUE(menus.wait_listening()) << menus.err();
  DesktopStart again;  // the same home
  again.start(Notifier::recording, {{"HOME", menus.home.path.string()}});
  ASSERT_EQ(again.process->wait_exit(10s), 0) << again.err();
  EXPECT_TRUE(again.left_nothing());
  EXPECT_EQ(
      lines_of(again.err()),
      std::vector<std::string>{"mekorot: already running on http://127.0.0.1:5000/, serving " +
                               menus.library.string() + "; opening it in the browser"});
  EXPECT_FALSE(std::filesystem::exists(again.notified())) << read_file(again.notified());
}

}  // namespace
