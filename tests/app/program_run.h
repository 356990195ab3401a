// Running the real program for the app tests: a run to its end with its
// output streams and exit code, a server process that is always stopped,
// connections over real sockets, and the model files the runs load.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/modelwriter/model_writer.h"

struct ProgramRun {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts `program` with `args`, its standard output and error on pipes
// (standard output on the file at `out_path` instead when one is given);
// the child's id, or -1. The child is killed if this process dies first,
// so no test leaves a program behind.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& args, int* out_fd,
                           int* err_fd, const char* out_path = nullptr) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return -1;
  // In a cross build the program runs behind the emulator's command.
  std::vector<std::string> words;
  std::istringstream launcher(VARNEL_PROGRAM_LAUNCHER);
  for (std::string word; launcher >> word;) words.push_back(word);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int out_file = out_path == nullptr ? -1 : open(out_path, O_WRONLY);
    if (out_path != nullptr && out_file < 0) _exit(127);
    dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (out_file >= 0) close(out_file);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// Runs the program to its end; with `out_path`, its standard output goes
// to that file (`out` then stays empty).
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const char* out_path = nullptr) {
  ProgramRun run;
  int out_fd = -1, err_fd = -1;
  const pid_t pid = spawn_program(program, args, &out_fd, &err_fd, out_path);
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// A port on 127.0.0.1 that nothing listens on just now.
inline int free_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

// A server process on a free port, stopped and reaped when this goes.
struct ServerProcess {
  pid_t pid = -1;
  int port = -1;
  std::string err;  // its standard error up to the serving line
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  // Starts the program with `args` plus --serve and --port, retrying on
  // another port when the chosen one was taken in between. True once the
  // server said it is serving.
  bool start(const std::string& program, std::vector<std::string> args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_loopback_port();
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--serve", "--port", std::to_string(port)});
      int out_fd = -1, err_fd = -1;
      pid = spawn_program(program, all, &out_fd, &err_fd);
      close(out_fd);
      err.clear();
      // Read standard error until the serving line or the end.
      const std::string serving = "varnel serving on http://127.0.0.1:" + std::to_string(port);
      char c;
      while (!(err.find(serving) != std::string::npos && err.back() == '\n') && read(err_fd, &c, 1) == 1)
        err.push_back(c);
      close(err_fd);  // later notices go nowhere; the server ignores SIGPIPE
      if (err.find(serving) != std::string::npos) return true;
      stop();
      if (err.find("cannot serve on port") == std::string::npos) return false;
    }
    return false;
  }

  bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A client connection to 127.0.0.1, closed when this goes.
struct Client {
  int fd = -1;
  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  bool send_text(const std::string& text) const {
    return fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Everything until the server closes (or `timeout_ms` of quiet).
  std::string receive_all(int timeout_ms = 60000) const {
    std::string out;
    pollfd entry{fd, POLLIN, 0};
    char buffer[4096];
    while (fd >= 0 && poll(&entry, 1, timeout_ms) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
    return out;
  }
};

// One request on its own connection, and the whole response; with
// `then_stop`, the client ends its sending side after the request.
inline std::string round_trip(int port, const std::string& request, bool then_stop = false) {
  Client client(port);
  if (!client.send_text(request)) return std::string();
  if (then_stop) shutdown(client.fd, SHUT_WR);
  return client.receive_all();
}

// A POST with a body and the length it has.
inline std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A folder of this test process's own under the temporary folder (tests
// run in parallel, from several builds at once), removed with its files
// when the process ends; its path ends in "/".
inline const std::string& scratch_folder() {
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder = [] {
    std::string pattern = testing::TempDir() + "varnel_app_XXXXXX";
    Folder f;
    if (mkdtemp(pattern.data()) != nullptr) f.path = pattern + "/";
    return f;
  }();
  return folder.path;
}

// The demo model setup.sh writes (the writer's demo preset, seed 2), whose
// context holds the example tools in its static prefix, written to the
// scratch folder; a shorter context when asked.
inline std::string write_demo_model(const std::string& name, uint32_t context_length = 4096) {
  ModelWriterConfig config = demo_config();
  config.seed = 2;
  config.context_length = context_length;
  const std::string path = scratch_folder() + name;
  return write_model_file(config, path) ? path : std::string();
}
