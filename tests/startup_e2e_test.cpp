/*
 * Launches the built mekorot program as a child process and judges it from outside: by its output
 * lines, exit status, HTTP answers on port 5000 and the log of browser openings. A test first
 * fills the work folder and the fields of a MekorotRun, then calls start, since the program takes
 * its settings at launch, and then waits for it to listen or to exit before reading what it wrote.
 * An EmbedStandIn answers in place of the embedding service, recording the requests and, through
 * its delay, holding the program in its loading phase. The port is fixed, so these tests cannot
 * run side by side, and a program left over from one would disturb the next.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/embed_stand_in.hpp"
#include "support/mekorot_run.hpp"
#include "web/server.hpp"

namespace {

using namespace std::chrono_literals;

// Wall-clock time, because it is subtracted from a time that another process wrote to the browser
// log; a steady clock has no epoch to share with it.
double unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Startup, EmptyFolderLoadsInTableOrderServesAndOpensBrowserOnce) {
  MekorotRun run;
  // Taken before the launch, so the delay measured below includes loading and cannot come out
  // shorter than the program's own wait.
  const double started = unix_seconds();
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();

  // Compares the whole output, so an extra line or another order of the books fails too.
  EXPECT_EQ(lines_of(run.out()), (std::vector<std::string>{
                                     "❌ הקובץ rashi.txt לא נמצא!",
                                     "❌ הקובץ shulchan_aruch.txt לא נמצא!",
                                     "❌ הקובץ rambam.txt לא נמצא!",
                                     "❌ הקובץ gemara.txt לא נמצא!",
                                     "❌ הקובץ tosafot.txt לא נמצא!",
                                 }));

  httplib::Client client("127.0.0.1", 5000);
  const auto res = client.Get("/no/such/page");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 404);

  // The browser is opened about a second after loading, then never again.
  for (int i = 0; i < 100 && read_file(run.browser_log()).empty(); ++i) {
    // Polls for up to 5 seconds (100 times 50 ms) and leaves as soon as the log has something in
    // it.
    std::this_thread::sleep_for(50ms);
  }
  // Leaves time for a wrong second opening to reach the log before the calls are counted.
  std::this_thread::sleep_for(1500ms);
  const auto calls = lines_of(read_file(run.browser_log()));
  ASSERT_EQ(calls.size(), 1u) << read_file(run.browser_log());
  // A log line is the time in seconds, a space, then the URL; the first space splits the two.
  const auto space = calls[0].find(' ');
  EXPECT_EQ(calls[0].substr(space + 1), "http://127.0.0.1:5000/");
  const double delay = std::stod(calls[0].substr(0, space)) - started;
  EXPECT_GE(delay, 0.95);
  EXPECT_LT(delay, 6.0);
  EXPECT_TRUE(run.process->running());
}

TEST(Startup, TheBrowserGetsNeitherTheKeyNorAnIgnoredSigpipe) {
  MekorotRun run;
  // Ignored signals are inherited through exec, so the shell's own status file shows what the
  // program handed down. The signal file is written after the environment file, so once it has
  // content the environment is complete.
  run.browser_script = "env > '" + (run.bin / "browser.env").string() +
                       "'\ngrep SigIgn /proc/$$/status > '" + (run.bin / "browser.sig").string() +
                       "'\n";
  run.start();  // a key is set; an empty folder asks the service nothing
  ASSERT_TRUE(run.wait_listening()) << run.err();
  for (int i = 0; i < 100 && read_file(run.bin / "browser.sig").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string env = read_file(run.bin / "browser.env");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.find("COHERE_API_KEY"), std::string::npos);
  // Looks for the key's value as well, in case it is passed on under another variable name.
  EXPECT_EQ(env.find(run.key), std::string::npos);
  const std::string sig = read_file(run.bin / "browser.sig");  // "SigIgn:\t<hex mask>"
  // In the mask, bit n-1 stands for signal n: SIGPIPE is 13 on Linux, so an ignored one would show
  // as 0x1000.
  const unsigned long ignored = std::stoul(sig.substr(sig.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << sig;
}

// While the first is still loading (not yet on the port), a second in its folder would write
// into the same files.
TEST(Startup, ASecondProgramInTheSameFolderStopsAtOnce) {
  EmbedStandIn service;
  // Keeps the first program waiting for its embeddings while the second one starts and ends.
  service.delay = 3s;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  write_file(run.work / "rambam.txt", "הלכה א\n");
  run.start();
  // A recorded request shows that the first program has got as far as embedding its book.
  for (int i = 0; i < 200 && service.recorded().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(service.recorded().empty()) << run.err();
  // Started directly in the first one's work folder, with its output files in bin so that they
  // don't mix with the first one's.
  ChildProcess second({MEKOROT_BIN}, run.work.path.string(), {{"COHERE_API_KEY", ""}},
                      (run.bin / "second.out").string(), (run.bin / "second.err").string());
  EXPECT_EQ(second.wait_exit(10s), 1);
  const std::string err = read_file(run.bin / "second.err");
  EXPECT_NE(err.find("another mekorot is already running in " + run.work.path.string()),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(run.bin / "second.out"), "");  // it loaded nothing
  EXPECT_TRUE(run.process->running());
  // The lock goes with the program, even killed.
  ::kill(run.process->pid, SIGKILL);
  // SIGKILL leaves the program no chance to clean up, so the restart below works only if nothing
  // it left behind still counts as a lock. Waiting here makes sure that it is gone first.
  run.process->wait_exit(5s);
  service.delay = 0s;
  run.start();
  EXPECT_TRUE(run.wait_listening()) << run.err();
}

TEST(Startup, AFifoInPlaceOfACorpusFileIsRefusedNamingIt) {
  MekorotRun run;
  run.key = "";
  ASSERT_EQ(::mkfifo((run.work / "gemara.txt").c_str(), 0644), 0);
  run.start();
  // Opening a FIFO for reading blocks until a writer comes. A program stuck there would make
  // wait_exit return no value, which differs from 1 and fails here.
  ASSERT_EQ(run.process->wait_exit(10s), 1) << run.err();
  EXPECT_NE(run.err().find("cannot read gemara.txt: it is not a regular file"), std::string::npos)
      << run.err();
}

TEST(Startup, ReadsCorporaOfItsWorkingFolderAndKeepsServingWithoutBrowser) {
  EmbedStandIn service;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  write_file(run.work / "rambam.txt", "הלכה א\n\nהלכה ב\n");
  // An xdg-open that fails: the program goes on serving.
  write_file(run.bin / "xdg-open",
             "#!/bin/sh\ntouch '" + (run.bin / "tried").string() + "'\nexit 3\n");
  ::chmod((run.bin / "xdg-open").c_str(), 0755);
  // The failing xdg-open comes first in the path; the system folders remain for the touch in its
  // script.
  run.start({{"PATH", run.bin.path.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(run.wait_listening()) << run.err();
  for (int i = 0; i < 100 && !std::filesystem::exists(run.bin / "tried"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(std::filesystem::exists(run.bin / "tried"));  // it really was asked
  const auto lines = lines_of(run.out());
  // Four books are missing, with one line each, which leaves two lines for rambam. It is third in
  // the table order, so its first line has index 2.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "⚙️ מייצר embeddings חדשים עבור rambam...");
  // The blank line parts the two passages, and neither the line breaks nor an empty passage is
  // sent.
  EXPECT_EQ(service.recorded().at(0).texts, (std::vector<std::string>{"הלכה א", "הלכה ב"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(run.process->running());
  EXPECT_TRUE(port_accepts(5000));

  // No xdg-open at all: the same.
  run.process->stop();
  run.start({{"PATH", "/nonexistent"}});
  ASSERT_TRUE(run.wait_listening()) << run.err();
  // Outlasts the roughly one second after which the browser would be opened, so the failed attempt
  // has happened by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(run.process->running());
}

TEST(Startup, InvalidUtf8EndsStartupBeforeListening) {
  EmbedStandIn service;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  write_file(run.work / "rashi.txt", "תקין\n");
  // Three Hebrew letters of two bytes each and two line breaks make 8 bytes, so the bad byte 0xC0
  // stands at offset 8, counted from zero. 0xC0 cannot occur in valid UTF-8.
  write_file(run.work / "shulchan_aruch.txt", "אבג\n\n\xC0\x80");
  run.start();
  bool listened = false;
  // The port is tried all through the program's life, since one that listened briefly and then
  // ended would look closed afterwards.
  for (int i = 0; i < 500 && run.process->running(); ++i) {
    listened = listened || port_accepts(5000);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(run.process->wait_exit(10s), 1) << run.err();
  EXPECT_FALSE(listened);
  const std::string err = run.err();
  EXPECT_NE(err.find("shulchan_aruch.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("byte offset 8"), std::string::npos) << err;
  EXPECT_EQ(lines_of(err).size(), 1u) << err;
  // rambam follows shulchan_aruch in the table, so even its line about a missing file would show
  // that loading went on past the bad text.
  EXPECT_EQ(run.out().find("rambam"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run.browser_log()));
}

TEST(Startup, TakenPortEndsWithClearMessageBeforeAnyBookIsLoaded) {
  // With SO_REUSEADDR, as the program binds: old connections may linger.
  WebServer other = start_server("127.0.0.1", 5000, {});
  EmbedStandIn service;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  write_file(run.work / "rambam.txt", "הלכה א\n");
  // The test itself holds the port here.
  run.port_must_be_free = false;
  run.start();
  const auto status = run.process->wait_exit(20s);
  // Stopped before the assertion, because a failed ASSERT returns at once and would skip this.
  stop_server(other, 1s);
  ASSERT_EQ(status, 1) << run.err();
  EXPECT_NE(run.err().find("cannot listen on 127.0.0.1:5000"), std::string::npos) << run.err();
  // Four books are missing from the folder, so loading would have printed at least their lines.
  EXPECT_EQ(run.out(), "");                 // no book was loaded
  EXPECT_TRUE(service.recorded().empty());  // nor paid for
}

// The menu entry clicked while mekorot serves: the second start, in the same library folder or
// another, opens the browser on the first and ends, loading nothing; it names the folder served,
// and, started elsewhere, that its own folder's books are not the ones on the page.
TEST(Startup, ASecondStartOpensTheRunningOneNamingTheFolderItServes) {
  MekorotRun first;
  first.key = "";
  write_file(first.work / "rambam.txt", "הלכה א\n");
  first.start();
  ASSERT_TRUE(first.wait_listening()) << first.err();
  const std::string running = "mekorot: already running on http://127.0.0.1:5000/, serving " +
                              first.work.path.string() + "; opening it in the browser";
  TempDir elsewhere;
  write_file(elsewhere / "gemara.txt", "דף ב\n");
  // The expected lines are the whole error output: one line when started in the folder served, two
  // when started elsewhere.
  const struct {
    std::filesystem::path folder;
    std::vector<std::string> lines;
  } cases[] = {
      {first.work.path, {running}},
      {elsewhere.path,
       {running, "mekorot: the books of " + elsewhere.path.string() +
                     " are not the ones served; to serve them, stop the running mekorot first "
                     "(the page's close button or Ctrl-C), then start it here again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    MekorotRun second;
    second.key = "";
    second.port_must_be_free = false;
    second.folder = c.folder;
    second.start();
    // Status 0, unlike the 1 given when the port belongs to some other server or when the first
    // mekorot is still loading.
    ASSERT_EQ(second.process->wait_exit(10s), 0) << second.err();
    EXPECT_EQ(lines_of(second.err()), c.lines);
    EXPECT_EQ(second.out(), "");  // it loaded no book
    const auto opened = lines_of(read_file(second.browser_log()));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].ends_with(" http://127.0.0.1:5000/")) << opened[0];
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "gemara.index"));  // nothing was built there
  EXPECT_TRUE(first.process->running());
  // The first program still answers, and still for its own folder, after both later starts.
  httplib::Client client("127.0.0.1", 5000);
  const auto books = client.Get("/books");
  ASSERT_TRUE(books);
  EXPECT_EQ(books->status, 200);
  EXPECT_EQ(nlohmann::json::parse(books->body)["folder"], first.work.path.string());
}

// The page's close button: the answer arrives, then the program stops as on Ctrl-C.
TEST(Startup, QuitFromThePageStopsItAsCtrlCDoes) {
  MekorotRun run;
  run.key = "";
  run.start();
  ASSERT_TRUE(run.wait_listening()) << run.err();
  httplib::Client client("127.0.0.1", 5000);
  // Both posts carry the same body, so the content type alone decides between refusal and
  // stopping.
  const auto refused = client.Post("/quit", "{}", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_TRUE(run.process->running());
  const auto answer = client.Post("/quit", "{}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"stopping", true}}));
  EXPECT_EQ(run.process->wait_exit(10s), 0) << run.err();
  EXPECT_NE(run.err().find("mekorot: stopped from the page"), std::string::npos) << run.err();
  EXPECT_FALSE(port_accepts(5000));
}

TEST(Startup, CtrlCAndSigtermStopCleanlyWhileServingOrLoading) {
  for (const int signal : {SIGINT, SIGTERM}) {
    MekorotRun run;
    run.key = "";
    run.start();
    ASSERT_TRUE(run.wait_listening()) << run.err();
    ::kill(run.process->pid, signal);
    // A program killed by the signal itself would be reported as 128 plus its number, 130 for
    // SIGINT or 143 for SIGTERM; 0 means that it caught the signal and ended by itself.
    EXPECT_EQ(run.process->wait_exit(10s), 0) << run.err();
    EXPECT_NE(run.err().find(signal == SIGINT ? "mekorot: stopped by Ctrl-C"
                                              : "mekorot: stopped by SIGTERM"),
              std::string::npos)
        << run.err();
  }
  // While a book is being embedded (the service answers slowly).
  EmbedStandIn service;
  service.delay = 3s;
  MekorotRun run;
  run.base_url = service.base_url();
  run.key = service.key;
  write_file(run.work / "rambam.txt", "הלכה א\n");
  run.start();
  for (int i = 0; i < 200 && service.recorded().empty(); ++i) std::this_thread::sleep_for(20ms);
  ::kill(run.process->pid, SIGINT);
  // The limit of 2 seconds is below the service's delay of 3, so the program has to abandon the
  // pending request instead of waiting for its answer.
  EXPECT_EQ(run.process->wait_exit(2s), 0) << run.err();
}

TEST(Startup, HelpVersionAndWhatANewcomerMustHear) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"--help"}, 0, "usage: mekorot"},
      {{"--version"}, 0, "mekorot 0."},
      {{"--bogus"}, 2, ""},
  };
  for (const auto& c : cases) {
    TempDir logs;
    std::vector<std::string> argv{MEKOROT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, logs.path.string(), {}, (logs / "out").string(),
                       (logs / "err").string());
    EXPECT_EQ(child.wait_exit(5s), c.status) << c.args[0];
    // Compares just the beginning, so the rest of the usage text and the version number may
    // change.
    EXPECT_TRUE(read_file(logs / "out").starts_with(c.out)) << read_file(logs / "out");
    EXPECT_EQ(port_accepts(5000), false);  // it did not start
  }
  // A program without its page beside it, in a folder without texts, says both.
  TempDir alone;
  // Copied without ui.html. The program looks for the page beside itself, not in its working
  // folder, as the path in the message below shows.
  std::filesystem::copy_file(MEKOROT_BIN, alone / "mekorot");
  MekorotRun run;
  run.key = "";
  run.start({}, (alone / "mekorot").string());
  ASSERT_TRUE(run.wait_listening()) << run.err();
  EXPECT_NE(run.err().find("no corpus file was found in " + run.work.path.string()),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("the page file " + (alone / "ui.html").string() + " is missing"),
            std::string::npos)
      << run.err();
  httplib::Client client("127.0.0.1", 5000);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  // The server runs on without its page: the root answers 404 and startup does not fail.
  EXPECT_EQ(page->status, 404);
}

}  // namespace
