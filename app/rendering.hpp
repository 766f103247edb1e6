#pragma once
// How the webview draws on a machine without a graphics processor. WebKitGTK draws its tiles
// and composes its layers through OpenGL; where no graphics processor can be reached, Mesa runs
// that OpenGL on the processor (llvmpipe), which is far slower than the web engine's own painting
// on the processor, and composing the whole window again at every frame keeps every core busy
// for a second after each key or click. There the program asks the engine to paint on the
// processor and to compose only what changed. A machine with a graphics processor keeps the
// engine's own choices. Turning composing off altogether (the hardware acceleration policy
// "never") is not done: the engine then paints the whole window again on the page's own thread
// at each change, which costs less processor time but keeps the page busy two to three times
// longer before the change is on the screen.

#include <filesystem>

namespace qm::app {

// True when `dri_folder` (the system's /dev/dri) holds a render node ("renderD" and a number):
// a graphics processor the web engine can draw with.
bool has_render_node(const std::filesystem::path& dri_folder);

struct RenderingChoice {
  bool software_gl = false;  // no render node: OpenGL would run on the processor
  friend bool operator==(const RenderingChoice&, const RenderingChoice&) = default;
};

// Decides once at process start, while the process runs one thread (it may set an environment
// variable the web engine's processes inherit): without a render node,
// WEBKIT_SKIA_ENABLE_CPU_RENDERING is set to 1 unless the environment already names it, so a
// person's own setting stays.
RenderingChoice choose_rendering(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace qm::app
