// The fake share service on its own, for the page's end-to-end tests and for trying the
// program by hand. Prints one JSON line with its ports, the CA file and the host mapping, then
// serves until it is interrupted. Steering: POST /_fake/steer {"route": ..., "steer": {...}},
// POST /_fake/reset, GET /_fake/log.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "share_service.hpp"

namespace {
volatile std::sig_atomic_t STOP = 0;
void on_signal(int) {
  STOP = 1;
}
}  // namespace

int main(int argc, char** argv) {
  quarn::fake::ShareService::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port")
      options.port = std::stoi(value());
    else if (arg == "--storage-port")
      options.storage_port = std::stoi(value());
    else if (arg == "--seed")
      options.seed = value();
    else if (arg == "--work-dir")
      options.work_dir = value();
    else {
      std::cerr
          << "usage: share_service [--port N] [--storage-port N] [--seed DIR] [--work-dir DIR]\n";
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    quarn::fake::ShareService service(options);
    nlohmann::json ready = {{"base_url", service.base_url()},
                            {"port", service.port()},
                            {"storage_port", service.storage_port()},
                            {"ca_file", service.ca_file().string()},
                            {"connect_to", service.connect_to()}};
    std::cout << ready.dump() << std::endl;
    while (!STOP) usleep(50000);
  } catch (const std::exception& e) {
    std::cerr << "share_service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
