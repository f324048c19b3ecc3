#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "quarn/app/run.hpp"
#include "quarn/shell/app_config.hpp"
#include "quarn/shell/gtk_shell.hpp"
#include "quarn/shell/renderer.hpp"

int main(int argc, char** argv) {
#ifndef QUARN_TEST_BUILD
  // The process holds the user's access and refresh tokens: no core dump may carry them, and
  // no other process of the user may read its memory. The children it starts are dumpable
  // again once they exec.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--version") {
      // The identity comes from the configuration record; it needs no page and no display.
      const auto config = quarn::shell::build_app_config({}, {});
      std::cout << config.product_name << ' ' << config.version << '\n';
      return 0;
    }
  }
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
