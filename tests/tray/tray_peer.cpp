// A desktop's tray for end-to-end tests of the program, driven line by line over
// standard input and output. It owns the status-notifier watcher's name on the session
// bus it finds (run it under dbus-run-session: never on a user's real bus) and plays
// the host of the first item that registers.
//
// Prints "ready" once the watcher's name is owned, then answers each command with one
// line ("error <why>" when it cannot), or for "entries" with several ending in "end":
//
//   registered     waits up to 20 s for an item: "registered <service>"
//   entries        "entry <id> <label>" for each labelled menu entry, then "end"
//   tooltip        "tooltip <text>", each line end in the text written as \n
//   click <label>  clicks the entry labelled <label>: "clicked <id>" once the item has
//                  taken the click
//
// Started as "tray_peer hung-notifier" it plays a notification daemon that hangs
// instead: it owns org.freedesktop.Notifications and never answers a call, printing
// "ready" once it owns the name and "call <method>" for each call it takes (notify-send
// asks for the server's information first and waits there), until its standard input
// ends.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "tray/sni_peers.hpp"

namespace {

using namespace orvane::testing;

std::string oneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Takes every call and never answers: the pending results are kept, unanswered, until
// the end.
int hungNotifier() {
  constexpr char kInterface[] = "org.freedesktop.Notifications";
  auto connection = sdbus::createSessionBusConnection();
  auto object = sdbus::createObject(*connection, "/org/freedesktop/Notifications");
  std::mutex mu;
  std::vector<sdbus::Result<std::uint32_t>> notifies;
  std::vector<sdbus::Result<std::vector<std::string>>> capabilities;
  std::vector<sdbus::Result<std::string, std::string, std::string, std::string>> infos;
  object->registerMethod("Notify")
      .onInterface(kInterface)
      .implementedAs([&](sdbus::Result<std::uint32_t>&& result, const std::string&, std::uint32_t,
                         const std::string&, const std::string& summary, const std::string&,
                         const std::vector<std::string>&, const std::map<std::string, sdbus::Variant>&,
                         std::int32_t) {
        std::lock_guard lock(mu);
        notifies.push_back(std::move(result));
        std::cout << "call Notify " << oneLine(summary) << std::endl;
      });
  object->registerMethod("GetCapabilities")
      .onInterface(kInterface)
      .implementedAs([&](sdbus::Result<std::vector<std::string>>&& result) {
        std::lock_guard lock(mu);
        capabilities.push_back(std::move(result));
        std::cout << "call GetCapabilities" << std::endl;
      });
  object->registerMethod("GetServerInformation")
      .onInterface(kInterface)
      .implementedAs([&](sdbus::Result<std::string, std::string, std::string, std::string>&& result) {
        std::lock_guard lock(mu);
        infos.push_back(std::move(result));
        std::cout << "call GetServerInformation" << std::endl;
      });
  object->finishRegistration();
  connection->requestName(kInterface);
  connection->enterEventLoopAsync();
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  connection->leaveEventLoop();
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "hung-notifier") return hungNotifier();
  std::optional<TestWatcher> watcher;
  try {
    watcher.emplace();
  } catch (const sdbus::Error& e) {
    std::cout << "error no watcher: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;

  std::optional<TestHost> host;
  for (std::string line; std::getline(std::cin, line);) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string argument = line.size() > command.size() ? line.substr(command.size() + 1) : "";
    try {
      if (command == "registered") {
        if (!watcher->registrations.WaitFor(1, std::chrono::seconds(20))) {
          std::cout << "error no item registered" << std::endl;
          continue;
        }
        const std::string service = watcher->registrations.Items().front().service;
        if (!host) host.emplace(service);
        std::cout << "registered " << service << std::endl;
      } else if (!host) {
        std::cout << "error no item yet: ask \"registered\" first" << std::endl;
      } else if (command == "entries") {
        for (const auto& [id, properties] : host->Entries()) {
          if (properties.count("label") != 0) std::cout << "entry " << id << " " << properties.at("label") << "\n";
        }
        std::cout << "end" << std::endl;
      } else if (command == "tooltip") {
        std::cout << "tooltip " << oneLine(std::get<3>(host->Item<ToolTip>("ToolTip"))) << std::endl;
      } else if (command == "click") {
        std::optional<std::int32_t> found;
        for (const auto& [id, properties] : host->Entries()) {
          if (properties.count("label") != 0 && properties.at("label") == argument) found = id;
        }
        if (!found) {
          std::cout << "error no entry labelled " << argument << std::endl;
          continue;
        }
        host->Event(*found);
        std::cout << "clicked " << *found << std::endl;
      } else {
        std::cout << "error unknown command " << command << std::endl;
      }
    } catch (const sdbus::Error& e) {
      std::cout << "error " << oneLine(e.what()) << std::endl;
    }
  }
  return EXIT_SUCCESS;
}
