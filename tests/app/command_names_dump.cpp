// Writes the application's command table as {"name": ["argument key", ...]} to the file named by
// its one argument, for the page's check that its wrappers call commands that exist.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quarn/app/command_table.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto& spec : quarn::app::command_table().all()) {
    auto& keys = table[spec.name] = nlohmann::ordered_json::array();
    for (const auto& arg : spec.args) keys.push_back(arg.key);
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << table.dump(2) << '\n';
  return out.good() ? 0 : 1;
}
