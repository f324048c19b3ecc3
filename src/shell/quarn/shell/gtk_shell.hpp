// The GTK and WebKitGTK window shell.
#pragma once

#include <memory>

#include "quarn/app/run.hpp"

namespace quarn::shell {

// Honours "--automation" (WebDriver) only in a test build.
std::unique_ptr<app::Shell> make_gtk_shell(int argc, char** argv);

}  // namespace quarn::shell
