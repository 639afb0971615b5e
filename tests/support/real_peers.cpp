/*
 * Starts dnsmasq or nginx as a child process serving on a loopback port, for tests that need a
 * real server. Each factory finds the program in fixed directories, holds a port through
 * RefusingPort, and builds the arguments or a config file. It then calls launch, which starts the
 * process with its output silenced and polls a readiness probe (a DNS query or a TCP connect)
 * until it answers or the process is gone. A failure returns null with the reason in whyNot. The
 * destructor stops the process and then removes the temporary directory.
 */
#include "support/real_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/http_fixture.hpp"
#include "support/wait.hpp"
#include "util/process.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// True once a DNS query to the port gets any reply.
bool dnsAnswers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  static const std::uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                                       'a',  'm',  'p',  'l',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
  ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  // A reply must arrive within 100 ms; the zero-length, non-blocking recv only checks that reading
  // it does not fail.
  bool ok = ::poll(&p, 1, 100) == 1 && ::recv(fd, nullptr, 0, MSG_DONTWAIT) >= 0;
  ::close(fd);
  return ok;
}


bool tcpAccepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string findProgram(const char* name) {
  // Only these four directories are searched, in this order, and PATH is not consulted; the first
  // executable match wins.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// `args` (the program's full path first) with no input or output.
util::ProcessSpec quietSpec(const std::vector<std::string>& args) {
  util::ProcessSpec launch;
  // args[0] serves both as the file that is run and as the first argument the program sees.
  launch.Path = args[0];
  launch.Args = args;
  launch.Stdout = util::Stream::Null;
  launch.Stderr = util::Stream::Null;
  return launch;
}

// Runs `args` to its end; false, with the reason, when it fails.
bool runQuietly(const std::vector<std::string>& args, std::string* whyNot) {
  auto proc = util::Process::Start(quietSpec(args));
  if (!proc) {
    *whyNot = proc.error().Message();
    return false;
  }
  // Failure is marked by Wait returning an error value, not by a status code.
  if (auto err = (*proc)->Wait()) {
    *whyNot = args[0] + ": " + err->Message();
    return false;
  }
  return true;
}

}  // namespace

bool RealPeer::launch(const std::vector<std::string>& args, const std::function<bool()>& ready, std::string* whyNot) {
  auto proc = util::Process::Start(quietSpec(args));
  if (!proc) {
    *whyNot = proc.error().Message();
    return false;
  }
  // The process is stored before the readiness wait, so when launch fails and the caller drops the
  // peer, the destructor still terminates it.
  process_ = std::move(*proc);
  // Serving, or gone: a program that ended is not waited for.
  bool gone = false;
  // ready() is tried first, so gone stays false once the server answers. Signal(0) only probes
  // whether the process still exists, so a server that exited ends the loop at once instead of
  // after the full 10 s bound.
  if (Eventually([&] { return ready() || (gone = !process_->Signal(0)); }) && !gone) return true;
  *whyNot = args[0] + " did not start serving";
  return false;
}

RealPeer::~RealPeer() {
  // The server is stopped and reaped before its directory is removed, so it is no longer writing
  // there.
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  if (!tempDir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(tempDir_, ec);
  }
}

std::unique_ptr<RealPeer> RealPeer::Dnsmasq(std::string* whyNot) {
  std::string prog = findProgram("dnsmasq");
  if (prog.empty()) {
    *whyNot = "dnsmasq is not installed (Debian package dnsmasq-base)";
    return nullptr;
  }
  std::unique_ptr<RealPeer> peer(new RealPeer);
  peer->held_ = std::make_unique<RefusingPort>(SOCK_DGRAM);
  peer->port_ = peer->held_->Port();
  // --no-resolv, --no-hosts and --conf-file=/dev/null keep dnsmasq from reading system files, so
  // only these arguments decide its answers.
  if (!peer->launch(
          {prog, "--no-daemon", "--port=" + std::to_string(peer->port_), "--listen-address=127.0.0.1",
           "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/example.test/127.0.0.9",
           "--conf-file=/dev/null", "--pid-file=", "--user=root"},
          [&] { return dnsAnswers(peer->port_); }, whyNot))
    return nullptr;
  return peer;
}

std::unique_ptr<RealPeer> RealPeer::Nginx(std::string* whyNot, Tls tls) {
  std::string prog = findProgram("nginx");
  if (prog.empty()) {
    *whyNot = "nginx is not installed (Debian package nginx-light)";
    return nullptr;
  }
  std::unique_ptr<RealPeer> peer(new RealPeer);
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
  char tmpl[] = "/tmp/orvane-nginx-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *whyNot = "cannot make a temporary directory";
    return nullptr;
  }
  peer->tempDir_ = tmpl;
  peer->held_ = std::make_unique<RefusingPort>(SOCK_STREAM);
  peer->port_ = peer->held_->Port();
  const std::string dir = peer->tempDir_;
  std::string listen = "127.0.0.1:" + std::to_string(peer->port_);
  if (tls == Tls::SelfSigned) {
    std::string openssl = findProgram("openssl");
    if (openssl.empty()) {
      *whyNot = "openssl is not installed";
      return nullptr;
    }
    // -nodes leaves the key unencrypted so that nginx can load it without a passphrase.
    if (!runQuietly({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                     "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                    whyNot))
      return nullptr;
    listen += " ssl;\n    ssl_certificate " + dir + "/cert.pem;\n    ssl_certificate_key " + dir + "/key.pem";
  }
  {
    // The stream is scoped so that the file is flushed and closed before nginx reads it.
    std::ofstream conf(dir + "/nginx.conf");
    // With no daemon and no master process, nginx stays the single foreground process that launch
    // started and the destructor signals. Every temp path lies inside dir.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen " << listen << ";\n"
         << "    location / { return 204; }\n  }\n}\n";
  }
  if (!peer->launch(
          {prog, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
          [&] { return tcpAccepts(peer->port_); }, whyNot))
    return nullptr;
  return peer;
}

}  // namespace orvane::testing
