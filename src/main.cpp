#include <cstdlib>
#include <iostream>

#include "quarn/app/run.hpp"
#include "quarn/shell/gtk_shell.hpp"
#include "quarn/shell/renderer.hpp"

int main(int argc, char** argv) {
  quarn::shell::prefer_cpu_painting_without_gpu();
  const int code = quarn::app::run({argv, static_cast<std::size_t>(argc)},
                                   quarn::app::default_startup([argc, argv] {
                                     return quarn::shell::make_gtk_shell(argc, argv);
                                   }),
                                   std::cout, std::cerr);
  // Once the window is gone nothing may hold the exit back, not even a transfer still blocked
  // on the task pool, whose workers a normal exit would wait for.
  std::cout.flush();
  std::cerr.flush();
  std::quick_exit(code);
}
