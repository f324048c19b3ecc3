// How the window's page is painted.
#pragma once

#include <filesystem>

namespace quarn::shell {

// The variable WebKit reads to paint on the CPU instead of through OpenGL.
inline constexpr const char* CPU_PAINTING_VARIABLE = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether the machine has a GPU the page could be painted with: a DRM render node in `dri`.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Without a GPU, OpenGL is emulated on the CPU, which paints the page several times slower
// than WebKit's own CPU painter: the page is then painted on the CPU. A choice already made in
// the environment is kept. Called before any thread starts; the page's processes inherit it.
void prefer_cpu_painting_without_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace quarn::shell
