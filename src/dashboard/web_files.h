// The dashboard's built-in files: the page and its icons, compiled into the
// program from the web/ folder at build time ("index.html", "icon.svg",
// "icon.png"). The bytes live for the whole process; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace korvane {

// The bytes of the built-in file `name`, or nullopt when there is none.
std::optional<std::string_view> builtinWebFile(std::string_view name);

}  // namespace korvane
