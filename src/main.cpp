#include <iostream>

#include "quarn/app/run.hpp"
#include "quarn/shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  return quarn::app::run({argv, static_cast<std::size_t>(argc)},
                         quarn::app::default_startup(
                             [argc, argv] { return quarn::shell::make_gtk_shell(argc, argv); }),
                         std::cout, std::cerr);
}
