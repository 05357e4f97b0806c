// What a person at a terminal sees: both streams on one pseudo-terminal, with and
// without -quiet and -verbose. Standard output to a file or a pipe is pinned by the
// golden test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what reached the terminal, its CR LF read as LF
  std::string pipe;      // standard output, when it went to a pipe
};

// Runs korvane on the example scene in `dir` with both streams on one terminal, or
// with standard output to a pipe when `outToPipe`.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const fs::path& dir,
                          bool outToPipe) {
  TerminalRun run;
  int master = -1, slave = -1, pipeEnds[2] = {-1, -1};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  if (outToPipe && pipe(pipeEnds) != 0) return run;
  std::vector<std::string> argv{KORVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(outToPipe ? pipeEnds[1] : slave, 1);
    dup2(slave, 2);
    close(master);
    if (outToPipe) close(pipeEnds[0]);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(slave);
  if (outToPipe) close(pipeEnds[1]);
  // Both read as they come, so that neither fills up and stalls the run.
  std::string raw;
  pollfd fds[2] = {{master, POLLIN, 0}, {outToPipe ? pipeEnds[0] : -1, POLLIN, 0}};
  std::string* into[2] = {&raw, &run.pipe};
  for (int open = outToPipe ? 2 : 1; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      // The terminal's end reads EIO once the run has closed its side.
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        into[k]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    run.terminal.push_back(raw[i]);
  }
  return run;
}

TEST(Console, TerminalShowsTheProgressLineUnlessAskedOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool outToPipe;
    std::vector<std::string> shown, hidden;  // in the terminal's text
  };
  const std::string camera = "Computing similarities for Camera  ";
  const std::string updating = "\x1b[K";
  const Case cases[] = {
      {"plain",
       {},
       false,
       {"Building similarity matrix...\n", "\rkorvane: similarity ", "\rkorvane: writing ",
        "korvane: clusters         2 ", "korvane: done in "},
       {camera}},
      {"verbose",
       {"-verbose"},
       false,
       {camera + "0\n", camera + "23\n", "korvane: done in "},
       {updating}},
      {"parts",
       {"-partition", "10"},
       false,
       {"\rkorvane: parts ", "korvane: parts  "},
       {camera, "Part 0: "}},
      {"verbose parts", {"-verbose", "-partition", "10"}, false, {"Part 0: "}, {updating}},
      {"quiet",
       {"-quiet"},
       false,
       {"korvane: warning: ", "korvane: done in "},
       {camera, updating, "korvane: clusters ", "Loading"}},
      // Standard output elsewhere keeps every line, and the terminal its progress line.
      {"pipe", {}, true, {"\rkorvane: similarity ", "korvane: clusters "}, {camera}},
      {"quiet pipe", {"-quiet"}, true, {"korvane: done in "}, {updating, "korvane: clusters "}},
  };
  TempDir dir;
  for (const char* name : {"bundle.rd.out", "list.txt"})
    fs::copy_file(exampleDir() / name, dir.path / name);
  const RunResult plain = runBinary({"-i", "bundle.rd.out", "-l", "list.txt"}, dir.path);
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const Case& c : cases) {
    std::vector<std::string> args{"-i", "bundle.rd.out", "-l", "list.txt"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const TerminalRun r = runOnTerminal(args, dir.path, c.outToPipe);
    if (r.status == -1) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.terminal;
    for (const std::string& text : c.shown)
      EXPECT_NE(r.terminal.find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                          << r.terminal;
    for (const std::string& text : c.hidden)
      EXPECT_EQ(r.terminal.find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                          << r.terminal;
    if (c.outToPipe) {
      EXPECT_EQ(r.pipe, c.words.empty() ? plain.out : "") << c.name;
    }
    if (c.words.size() == 1 && c.words[0] == "-quiet") {
      // Nothing but the warnings and the closing line, each a line of its own.
      for (const std::string& line : lines(r.terminal))
        EXPECT_TRUE(line.rfind("korvane: warning: ", 0) == 0 ||
                    line.rfind("korvane: done in ", 0) == 0)
            << c.name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
