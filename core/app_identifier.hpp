#pragma once
// The application identifier: the name of the data folder, the .desktop files and the bus name.

#include <string_view>

namespace qm::core {

inline constexpr std::string_view app_identifier = "org.quillmarch.Quillmarch";

}  // namespace qm::core
